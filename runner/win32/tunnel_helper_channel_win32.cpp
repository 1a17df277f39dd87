/*
 * Supplies the Windows calls behind the tunnel helper launcher: path and file checks, a lookup of
 * the process listening on a port, and an elevated start. launcherOps bundles these functions into
 * a table, and the channel entry point passes that table with the method and argument to the
 * portable handler, which decides when each one is used. Failures come back as empty strings,
 * false, nullopt or an error code.
 */
#include "tunnel_helper_channel_win32.h"

// winsock2.h before windows.h, and windows.h before the rest.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <tcpmib.h>
// clang-format on

#include <cwchar>
#include <vector>

namespace velmora::runner::win32 {
namespace {

// Used both to allocate the path buffers and as the capacity told to Windows, so the two cannot
// drift apart.
constexpr DWORD kLongPathUnits = 32768;

}  // namespace

std::wstring runnerModulePath() {
  std::vector<wchar_t> buffer(kLongPathUnits);
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), kLongPathUnits);
  // 0 is a failure; a full buffer means the name was cut short.
  if (n == 0 || n >= kLongPathUnits) return {};
  return std::wstring(buffer.data(), n);
}

// A path that is missing or cannot be queried gives false, the same answer as for a directory or
// device.
bool isRegularFile(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  return (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Not the opposite of isRegularFile: both are false for a path that does not exist.
bool isDirectory(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isX64Executable(const std::wstring& path) {
  DWORD type = 0;
  // GetBinaryTypeW fails for files that are not executables, DLLs included, so type is compared
  // only after a successful call.
  return ::GetBinaryTypeW(path.c_str(), &type) && type == SCS_64BIT_BINARY;
}

std::wstring processImagePath(std::uint32_t pid) {
  // The limited query right is enough for reading the image name and is granted for more processes
  // than the full one.
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  std::vector<wchar_t> buffer(kLongPathUnits);
  // In and out: the buffer capacity going in, the length without the terminating null coming back.
  DWORD size = kLongPathUnits;
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, buffer.data(), &size);
  ::CloseHandle(process);
  if (!ok || size == 0) return {};
  return std::wstring(buffer.data(), size);
}

std::optional<desktop::PortListenerInfo> findIpv4Listener(std::uint16_t port) {
  DWORD size = 0;
  // This first call passes no buffer and is expected to fail with ERROR_INSUFFICIENT_BUFFER, which
  // leaves the needed byte count in size. Any other result ends the lookup.
  if (::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
      ERROR_INSUFFICIENT_BUFFER) {
    return std::nullopt;
  }
  std::vector<unsigned char> buffer(size, 0);
  // The table can grow between the two calls. The second one then fails and the lookup reports
  // nothing, without a retry.
  if (::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER,
                            0) != NO_ERROR) {
    return std::nullopt;
  }
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    // Example: port 8080 is 0x1F90 and is stored as 0x901F on a little-endian machine; the cast
    // drops the upper 16 bits and ntohs swaps the bytes back.
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // The port sits in the low 16 bits in network byte order.
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (row.dwOwningPid == 0) return std::nullopt;
    // The process id is reported even when its image path cannot be read; the path is then empty.
    return desktop::PortListenerInfo{row.dwOwningPid, processImagePath(row.dwOwningPid)};
  }
  return std::nullopt;
}

desktop::ElevatedStartResult startElevated(const std::wstring& file, const std::wstring& parameters,
                                           const std::wstring& directory) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOCLOSEPROCESS hands this code a process handle that it must close itself. FLAG_NO_UI
  // suppresses the shell's error boxes, not the elevation prompt.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.hwnd = nullptr;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_HIDE;
  // Returns once the user has answered the elevation prompt.
  if (!::ShellExecuteExW(&info)) {
    // Read right after the failed call, before another API call can overwrite it. A declined
    // prompt shows up here as ERROR_CANCELLED.
    return {false, ::GetLastError()};
  }
  // Whether the helper came up is learnt from its port, not from the process.
  if (info.hProcess) ::CloseHandle(info.hProcess);
  return {true, 0};
}

desktop::TunnelHelperLauncherOps launcherOps() {
  desktop::TunnelHelperLauncherOps ops;
  ops.helperPath = [] { return desktop::helperPathFromModulePath(runnerModulePath()); };
  ops.isRegularFile = isRegularFile;
  ops.isX64Executable = isX64Executable;
  ops.isDirectory = isDirectory;
  ops.findPortListener = findIpv4Listener;
  ops.startElevated = startElevated;
  // Follows the _wcsicmp convention: zero for equal, negative or positive for the order.
  ops.compareIgnoringCase = [](const std::wstring& a, const std::wstring& b) {
    return ::_wcsicmp(a.c_str(), b.c_str());
  };
  return ops;
}

std::optional<desktop::ChannelValue> handleTunnelHelperChannelCall(
    std::string_view method, const desktop::ChannelValue& argument) {
  // The table is built anew for each call, so no state is carried from one request to the next.
  return desktop::handleTunnelHelperMethod(method, argument, launcherOps());
}

}  // namespace velmora::runner::win32
