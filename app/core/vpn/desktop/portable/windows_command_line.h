// Command lines for CreateProcessW, quoted so that CommandLineToArgvW (and the C runtime of the
// started program) reads back exactly the arguments given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// One argument: left as it is unless empty or holding a blank, tab, line end or double quote;
// otherwise wrapped in double quotes, with each quote escaped and the backslashes before a quote
// (or before the closing quote) doubled.
std::wstring quoteWindowsArgument(std::wstring_view argument);

// The program followed by its arguments, separated by single blanks.
std::wstring buildWindowsCommandLine(std::wstring_view program,
                                     const std::vector<std::wstring>& arguments);

}  // namespace velmora::desktop
