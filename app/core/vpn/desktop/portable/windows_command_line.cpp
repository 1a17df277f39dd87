#include "core/vpn/desktop/portable/windows_command_line.h"

namespace velmora::desktop {

std::wstring quoteWindowsArgument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring buildWindowsCommandLine(std::wstring_view program,
                                     const std::vector<std::wstring>& arguments) {
  std::wstring line = quoteWindowsArgument(program);
  for (const auto& a : arguments) {
    line.push_back(L' ');
    line += quoteWindowsArgument(a);
  }
  return line;
}

}  // namespace velmora::desktop
