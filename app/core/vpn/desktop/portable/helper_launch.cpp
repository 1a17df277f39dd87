/*
 * Builds the command lines that install or exit the TUN helper, and turns the replies and process
 * results that come back into launch results or a failure text. Install and exit share one rule
 * for the token path, so both name the same file for the same directory. Linux gets separate
 * arguments, whereas macOS gets a single shell command, quoted first for the shell and then again
 * as an AppleScript string. No state is kept between calls.
 */
#include "core/vpn/desktop/portable/helper_launch.h"

#include <algorithm>

#include "core/vpn/desktop/portable/text_util.h"

namespace velmora::desktop {
namespace {

// A null pointer and a value of another kind both give nothing, so callers have one case to test.
std::optional<std::string> optionalText(const ChannelValue* v) {
  if (v && v->kind == ChannelValue::Kind::string) return v->string;
  return std::nullopt;
}

std::optional<std::int64_t> optionalInt(const ChannelValue* v) {
  if (v && v->kind == ChannelValue::Kind::integer) return v->integer;
  return std::nullopt;
}

char separatorOf(DesktopTunPlatform platform) {
  return platform == DesktopTunPlatform::windows ? '\\' : '/';
}

std::string slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

DesktopTunHelperLaunchResult parseWindowsHelperLaunchResult(const ChannelValue& reply) {
  using S = DesktopTunHelperLaunchStatus;
  const DesktopTunHelperLaunchResult invalid{S::failed, kInvalidLaunchReplyMessage, std::nullopt};
  if (!reply.isMap()) return invalid;
  const auto status = optionalText(reply.find("status"));
  const auto message = optionalText(reply.find("message"));
  const auto code = optionalInt(reply.find("errorCode"));
  // Only the status is mandatory. A message or code of the wrong kind is dropped, so a "failed"
  // reply whose errorCode is a string still gives failed, without a code.
  if (!status) return invalid;
  if (*status == "started") return {S::started, std::nullopt, std::nullopt};
  if (*status == "alreadyRunning") return {S::alreadyRunning, std::nullopt, std::nullopt};
  if (*status == "cancelled") return {S::cancelled, message, code};
  if (*status == "missing") return {S::missing, message, std::nullopt};
  if (*status == "failed") return {S::failed, message, code};
  return invalid;
}

std::string _joinDesktopTunPath(std::string_view directory, DesktopTunPlatform platform) {
  // Both kinds of separator are stripped on each platform. The root "/" shrinks to nothing here
  // and gets its separator back below, so its token path is "/" plus the file name.
  while (!directory.empty() && (directory.back() == '/' || directory.back() == '\\')) {
    directory.remove_suffix(1);
  }
  std::string path(directory);
  path.push_back(separatorOf(platform));
  path += kAuthTokenFileName;
  return path;
}

std::vector<std::string> buildTunnelHelperExitArguments(std::string_view directory,
                                                        DesktopTunPlatform platform) {
  return {"-D",   std::string(directory), "tunnel",
          "exit", "--auth-token-file",    _joinDesktopTunPath(directory, platform)};
}

std::vector<std::string> buildTunnelHelperInstallArguments(std::string_view directory,
                                                           DesktopTunPlatform platform) {
  return {"-D",      std::string(directory), "tunnel",
          "install", "--auth-token-file",    _joinDesktopTunPath(directory, platform)};
}

std::vector<std::string> buildLinuxHelperLaunchCommand(std::string_view helperPath,
                                                       std::string_view workingDirectory,
                                                       bool alreadyRoot) {
  // The order matters: pkexec runs the first argument after it as the program, so the helper path
  // must come directly behind it and the helper's own arguments last.
  std::vector<std::string> argv;
  if (!alreadyRoot) argv.push_back("pkexec");
  argv.emplace_back(helperPath);
  for (auto& a : buildTunnelHelperInstallArguments(workingDirectory, DesktopTunPlatform::linux)) {
    argv.push_back(std::move(a));
  }
  return argv;
}

DesktopTunHelperLaunchResult interpretLinuxHelperLaunch(const DesktopTunProcessResult& result) {
  using S = DesktopTunHelperLaunchStatus;
  if (result.completion == DesktopTunProcessCompletion::timedOut) {
    return {S::failed, "管理员授权等待超时，请重试", std::nullopt};
  }
  // A missing exit code becomes -1, which matches neither 0 nor 126 and so ends as a failure.
  const int code = result.exitCode.value_or(-1);
  if (code == 0) return {S::started, std::nullopt, std::nullopt};
  if (code == 126) return {S::cancelled, "未完成管理员授权，无法开启 TUN 模式", code};
  // The helper's own words win: stderr first, then stdout, and the fixed text only when both are
  // blank.
  auto text = trimText(result.stderrText);
  if (text.empty()) text = trimText(result.stdoutText);
  if (text.empty()) text = "Linux TUN 提权服务启动失败，请重试";
  return {S::failed, text, code};
}

std::optional<std::string> interpretTunnelHelperExit(const DesktopTunProcessResult& result) {
  // An absent exit code does not compare equal to 0, so it is not taken for success.
  if (result.completion == DesktopTunProcessCompletion::exited && result.exitCode == 0) {
    return std::nullopt;
  }
  if (result.completion == DesktopTunProcessCompletion::timedOut) {
    return std::string("TUN helper exit timed out");
  }
  auto text = trimText(result.stderrText);
  if (text.empty()) text = trimText(result.stdoutText);
  return text;
}

bool isMacosApplicationInstallPath(std::string_view path) {
  const auto p = slashes(path);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. "/Applications/X.app/Contents/MacOS/X" passes, "/Volumes/X/X.app/Contents/MacOS/X" does
  // not.
  return p.rfind("/Applications/", 0) == 0 && p.find(".app/Contents/MacOS") != std::string::npos;
}

std::string _shellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the text is closed, a double-quoted
      // apostrophe is added and the text is opened again: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string _appleScriptString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // An undoubled backslash would make AppleScript read it and the next character as an escape,
    // changing the shell command it carries.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string buildMacosHelperLaunchCommand(std::string_view helperPath,
                                          std::string_view workingDirectory) {
  const auto dir = _shellQuote(workingDirectory);
  const auto helper = _shellQuote(helperPath);
  // The path is joined before it is quoted, so that the quotes enclose the directory and the file
  // name together.
  const auto token = _shellQuote(_joinDesktopTunPath(workingDirectory, DesktopTunPlatform::macos));
  // The && chain stops at the first failure: the helper is not run when cd or chmod fails.
  return "cd " + dir + " && /bin/chmod +x " + helper + " && " + helper + " -D " + dir +
         " tunnel install --auth-token-file " + token;
}

std::vector<std::string> buildMacosOsascriptArguments(std::string_view shellCommand) {
  return {"-e",
          "do shell script " + _appleScriptString(shellCommand) + " with administrator privileges"};
}

DesktopTunHelperLaunchResult interpretMacosHelperLaunch(const DesktopTunProcessResult& result) {
  using S = DesktopTunHelperLaunchStatus;
  if (result.completion == DesktopTunProcessCompletion::timedOut) {
    return {S::failed, "管理员授权等待超时，请重试", std::nullopt};
  }
  // Tested before the exit code, so unreadable output is a failure even when the process ended
  // with 0.
  if (result.outputReadFailed) return {S::failed, "无法读取连接服务启动结果，请重试", std::nullopt};
  const int code = result.exitCode.value_or(-1);
  if (code == 0) return {S::started, std::nullopt, std::nullopt};
  // Cancellation is recognised by text, not by exit code. Both streams are searched for
  // AppleScript's error number -128 or, in either case of letters, its "User canceled" wording.
  const auto output = trimText(result.stderrText + "\n" + result.stdoutText);
  if (output.find("(-128)") != std::string::npos ||
      toLowerAscii(output).find("user canceled") != std::string::npos) {
    return {S::cancelled, "未完成管理员授权，无法开启 TUN 模式", std::nullopt};
  }
  return {S::failed, "macOS TUN 提权服务启动失败，请重试", code};
}

bool isExpectedMacosHelperProcessCommand(std::string_view command) {
  const auto p = slashes(command);
  const auto slash = p.rfind('/');
  return (slash == std::string::npos ? p : p.substr(slash + 1)) == "OrvikCli";
}

}  // namespace velmora::desktop
