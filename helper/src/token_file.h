// Reading the token file safely: the token decides who may control a root process.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

inline constexpr std::size_t kMinimumTokenCharacters = 32;

struct TokenFileResult {
  std::optional<std::string> token;  // trimmed
  std::string error;                 // set when token is absent
};

// The file must be a regular file (not a link), owned by root or by `allowedOwner`, with no
// permission for group or others, and hold at least 32 characters after trimming.
TokenFileResult readTokenFile(const std::string& path, uid_t allowedOwner);

// The user on whose behalf an elevated start runs (pkexec, then sudo), else the real user.
uid_t requestingUser();

std::string trimToken(const std::string& text);

// Equal without revealing where or whether lengths differ.
bool tokensEqual(std::string_view a, std::string_view b);
std::size_t countCharacters(const std::string& text);

}  // namespace orvik
