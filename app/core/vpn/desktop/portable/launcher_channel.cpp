/*
 * Answers the request to start the helper with elevation, and holds the Windows path rules this
 * needs. A request passes the method check, then a fixed series of checks on the directory, the
 * helper file and the control port; only when all pass is the elevated start attempted. The path
 * functions work on text alone, and the system is reached only through the passed operations. Each
 * outcome leaves as a map with a status and, where present, a message and an error code.
 */
#include "core/vpn/desktop/portable/launcher_channel.h"

#include <cwctype>
#include <vector>

#include "core/vpn/desktop/portable/desktop_tun_types.h"
#include "core/vpn/desktop/portable/text_util.h"

namespace velmora::desktop {
namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool isAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

int defaultCompareIgnoringCase(const std::wstring& a, const std::wstring& b) {
  const auto n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = std::towlower(static_cast<wint_t>(a[i]));
    const auto y = std::towlower(static_cast<wint_t>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With no difference in the common length the shorter text sorts first, so "ab" against "abc"
  // gives -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Each char becomes one wide character, which is correct for ASCII text only.
std::wstring widen(const char* ascii) {
  std::wstring out;
  while (*ascii) out.push_back(static_cast<wchar_t>(*ascii++));
  return out;
}

}  // namespace

bool isWindowsAbsolutePath(std::wstring_view p) {
  // "C:\x" and "C:/x" pass. "C:x" and "\x" fail, because they depend on the current directory or
  // drive.
  if (p.size() >= 3 && isAsciiLetter(p[0]) && p[1] == L':' && isSeparator(p[2])) return true;
  return p.size() >= 3 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]);
}

std::wstring normalizeWindowsPathLexically(std::wstring_view path) {
  std::wstring p(path);
  // Done first, so that everything below has to look for the backslash only.
  for (auto& c : p)
    if (c == L'/') c = L'\\';

  std::wstring rootName;
  bool rootDirectory = false;
  std::size_t pos = 0;
  // The device form must be tested before the server form, whose condition it meets as well;
  // otherwise "?" would be taken for a server name.
  if (p.size() >= 4 && p[0] == L'\\' && p[1] == L'\\' && (p[2] == L'?' || p[2] == L'.') &&
      p[3] == L'\\') {
    rootName = p.substr(0, 3);  // "\\?" or "\\.", the device namespace
    pos = 3;
    rootDirectory = true;
  } else if (p.size() >= 3 && p[0] == L'\\' && p[1] == L'\\' && p[2] != L'\\') {
    const auto end = p.find(L'\\', 2);
    rootName = p.substr(0, end);  // "\\server"
    pos = end == std::wstring::npos ? p.size() : end;
    rootDirectory = pos < p.size();
  } else if (p.size() >= 2 && isAsciiLetter(p[0]) && p[1] == L':') {
    rootName = p.substr(0, 2);
    pos = 2;
    // "C:a" names a path relative to the drive's current directory, so no separator is added and
    // it stays distinct from "C:\a".
    rootDirectory = pos < p.size() && p[pos] == L'\\';
  } else {
    rootDirectory = !p.empty() && p[0] == L'\\';
  }

  std::vector<std::wstring> parts;
  while (pos < p.size()) {
    while (pos < p.size() && p[pos] == L'\\') ++pos;
    // The last element has no separator after it; the search then gives npos, which is cut to the
    // length.
    const auto end = std::min(p.find(L'\\', pos), p.size());
    const auto part = p.substr(pos, end - pos);
    pos = end;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      // A ".." removes a real element but not an earlier "..". So "a\..\..\.." becomes "..\..":
      // the first cancels "a" and the other two are kept.
      if (!parts.empty() && parts.back() != L"..") {
        parts.pop_back();
      } else if (!rootDirectory) {
        parts.push_back(part);  // a relative path may climb; a rooted one stops at its root
      }
      continue;
    }
    parts.push_back(part);
  }

  std::wstring out = rootName;
  if (rootDirectory) out.push_back(L'\\');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Separators go only between elements, so "C:\a\" ends as "C:\a" while the root "C:\" keeps
    // its own.
    if (i) out.push_back(L'\\');
    out += parts[i];
  }
  // A path that cancels out, such as "a\..", becomes "."; an empty input stays empty.
  if (out.empty() && !p.empty()) out = L".";
  return out;
}

std::wstring helperDirectoryFromModulePath(std::wstring_view modulePath) {
  std::size_t end = modulePath.size();
  while (end > 0 && !isSeparator(modulePath[end - 1])) --end;  // drop the last element
  while (end > 0 && isSeparator(modulePath[end - 1])) --end;   // and trailing separators
  return std::wstring(modulePath.substr(0, end));
}

std::wstring helperPathFromModulePath(std::wstring_view modulePath) {
  const auto directory = helperDirectoryFromModulePath(modulePath);
  if (directory.empty()) return {};
  // For "C:\x.exe" the directory is the bare "C:", and the join restores the separator, so the
  // helper is still sought in the drive's root.
  return joinWindowsPath(directory, widen(kWindowsHelperFileName));
}

std::wstring joinWindowsPath(std::wstring_view directory, std::wstring_view name) {
  while (!directory.empty() && isSeparator(directory.back())) directory.remove_suffix(1);
  std::wstring out(directory);
  out.push_back(L'\\');
  out += name;
  return out;
}

std::wstring buildTunnelHelperParameters(std::wstring_view workingDirectory) {
  // Backslashes right before a closing quote would escape it; doubled they stay backslashes.
  const auto quoted = [](std::wstring_view text) {
    std::wstring out = L"\"";
    out += text;
    // Only the run at the end is doubled, so "C:\" is written as "C:\\" between the quotes. Quotes
    // inside the text are not handled here; the caller must have refused them, as
    // handleStartTunnelHelper does.
    std::size_t trailing = 0;
    while (trailing < text.size() && text[text.size() - 1 - trailing] == L'\\') ++trailing;
    out.append(trailing, L'\\');
    out.push_back(L'"');
    return out;
  };
  return L"-D " + quoted(workingDirectory) + L" tunnel install --auth-token-file " +
         quoted(joinWindowsPath(workingDirectory, widen(kAuthTokenFileName)));
}

ChannelValue tunnelHelperReply(std::string_view status, std::string_view message,
                               std::int64_t errorCode) {
  ChannelValue reply = ChannelValue::fromMap({});
  reply.set("status", ChannelValue::fromString(std::string(status)));
  // An empty message and a zero code are left out of the map, so a reader must accept that either
  // key is absent.
  if (!message.empty()) reply.set("message", ChannelValue::fromString(std::string(message)));
  if (errorCode != 0) reply.set("errorCode", ChannelValue::fromInt(errorCode));
  return reply;
}

ChannelValue handleStartTunnelHelper(const ChannelValue& argument,
                                     const TunnelHelperLauncherOps& ops) {
  // 1
  const ChannelValue* value = argument.find("workingDirectory");
  if (!argument.isMap() || !value)
    return tunnelHelperReply("failed", "workingDirectory is required");

  // 2: a NUL would silently cut the path short in every system call, so it is refused too.
  const auto invalid = tunnelHelperReply("failed", "workingDirectory is invalid");
  // A double quote is refused because the path is placed between quotes on the helper's command
  // line, where it would end the argument early.
  if (value->kind != ChannelValue::Kind::string || value->string.empty() ||
      value->string.find('"') != std::string::npos ||
      value->string.find('\0') != std::string::npos) {
    return invalid;
  }
  const auto workingDirectory = utf8ToWide(value->string);
  if (!workingDirectory || workingDirectory->empty() || !isWindowsAbsolutePath(*workingDirectory)) {
    return invalid;
  }

  // 3
  const std::wstring helper = ops.helperPath ? ops.helperPath() : std::wstring();
  // An unknown helper path gives the same reply as an absent file, and the file check is not
  // called with an empty path.
  if (helper.empty() || !ops.isRegularFile(helper)) {
    return tunnelHelperReply("missing", "Windows TUN helper is missing", 2);
  }
  // 4
  if (!ops.isX64Executable(helper)) {
    return tunnelHelperReply("failed", "Windows TUN helper is not x64", 193);
  }
  // 5
  if (!ops.isDirectory(*workingDirectory)) {
    return tunnelHelperReply("failed", "workingDirectory does not exist", 3);
  }
  // 6
  if (const auto listener = ops.findPortListener(kHelperControlPort)) {
    const auto compare =
        ops.compareIgnoringCase ? ops.compareIgnoringCase : defaultCompareIgnoringCase;
    if (!listener->imagePath.empty() && compare(normalizeWindowsPathLexically(listener->imagePath),
                                                normalizeWindowsPathLexically(helper)) == 0) {
      return tunnelHelperReply("alreadyRunning");
    }
    return tunnelHelperReply("failed", "Port 18120 is already occupied", 183);
  }
  // 7
  const auto start =
      ops.startElevated(helper, buildTunnelHelperParameters(*workingDirectory), *workingDirectory);
  if (start.started) return tunnelHelperReply("started");
  // A declined prompt gets its own status, so that the caller can tell it from a real failure.
  if (start.error == 1223) {
    return tunnelHelperReply("cancelled", "Administrator authorization was cancelled", 1223);
  }
  // The code passes through a signed 32-bit type, so values from 0x80000000 up turn negative:
  // 0x80004005 is reported as -2147467259.
  return tunnelHelperReply("failed", "Unable to start Windows TUN helper",
                           static_cast<std::int64_t>(static_cast<std::int32_t>(start.error)));
}

std::optional<ChannelValue> handleTunnelHelperMethod(std::string_view method,
                                                     const ChannelValue& argument,
                                                     const TunnelHelperLauncherOps& ops) {
  if (method != kStartTunnelHelperMethod) return std::nullopt;
  return handleStartTunnelHelper(argument, ops);
}

}  // namespace velmora::desktop
