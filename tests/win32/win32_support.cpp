#include "win32_support.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/vpn/desktop/portable/text_util.h"
#include "core/vpn/desktop/portable/windows_adapter.h"

namespace velmora::win32test {

// Throws on invalid UTF-8, so a bad literal in a test stops there and doesn't become a different
// path.
std::wstring wide(const std::string& utf8) {
  const auto w = desktop::utf8ToWide(utf8);
  if (!w) throw std::invalid_argument("not UTF-8");
  return *w;
}

std::string binDirectory() { return desktop::windowsProgramDirectory(); }

std::string standInHelper() { return binDirectory() + "\\velmora_stand_in_helper.exe"; }

bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TempDir::TempDir() {
  // Process id plus counter keeps names apart: two folders in one test end in "-0" and "-1", and
  // parallel test processes differ by id.
  static std::atomic<int> counter{0};
  wchar_t base[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
  if (n == 0) throw std::runtime_error("GetTempPathW");
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "velmora ";
  name += test ? test->name() : "test";
  // "隧道": letters outside every ANSI code page of the West, so no path goes through one.
  name += " \xE9\x9A\xA7\xE9\x81\x93-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(counter++);
  path_ = desktop::wideToUtf8(std::wstring_view(base, n)) + name;
  // Process ids are reused, so a folder left by an earlier run could carry this very name.
  std::filesystem::remove_all(wide(path_));
  std::filesystem::create_directories(wide(path_));
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when a file inside is still in use.
  std::error_code ec;
  std::filesystem::remove_all(wide(path_), ec);
}

void copyFile(const std::string& from, const std::string& to) {
  if (!::CopyFileW(wide(from).c_str(), wide(to).c_str(), FALSE)) {
    throw std::runtime_error("CopyFileW " + from);
  }
}

void writeFile(const std::string& path, const std::string& content) {
  // Binary mode keeps "\n" as one byte, and the temporary stream is closed when the statement
  // ends, so the content can be read on return.
  std::ofstream(std::filesystem::path(wide(path)), std::ios::binary) << content;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
  // A file that can't be opened gives nullopt, while an empty one gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value)
    : name_(std::move(name)) {
  wchar_t buffer[4096];
  // An unset variable gives 0 and leaves old_ empty, which makes the destructor delete the
  // variable.
  const DWORD n = ::GetEnvironmentVariableW(wide(name_).c_str(), buffer, 4096);
  if (n > 0 && n < 4096) old_ = std::wstring(buffer, n);
  ::SetEnvironmentVariableW(wide(name_).c_str(), wide(value).c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
  ::SetEnvironmentVariableW(wide(name_).c_str(), old_ ? old_->c_str() : nullptr);
}

std::optional<std::vector<std::string>> waitForRecord(const std::string& file,
                                                      std::chrono::milliseconds limit) {
  // A steady clock keeps the limit right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The stand-in runs on its own: its record, moved into place whole, is the event to wait for.
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto text = readFile(file)) {
      auto lines = desktop::splitLines(*text);
      if (!lines.empty() && lines.back().empty()) lines.pop_back();  // after the last line end
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

namespace {

void startWinsock() {
  // Runs once, on first use, and the result is kept: after a failure each later call throws too.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup");
}

SOCKET boundLoopbackSocket(unsigned short& port) {
  startWinsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket");
  // The zeroed port asks the system to choose one; getsockname then writes the choice back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int length = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind");
  }
  // The port is in network byte order: 8080 (0x1F90) would read as 0x901F on a little-endian
  // machine.
  port = ::ntohs(addr.sin_port);
  return s;
}

}  // namespace

LoopbackListener::LoopbackListener() {
  const SOCKET s = boundLoopbackSocket(port_);
  // Nothing here calls accept; the system completes connections into the backlog by itself, which
  // is enough for a port probe.
  if (::listen(s, 4) != 0) {
    ::closesocket(s);
    throw std::runtime_error("listen");
  }
  // Stored only after success: a constructor that throws gets no destructor call, so the failure
  // path above closes the socket itself.
  socket_ = s;
}

LoopbackListener::~LoopbackListener() { ::closesocket(static_cast<SOCKET>(socket_)); }

// Nothing reserves the port after the return, so callers should use it at once.
unsigned short freeLoopbackPort() {
  unsigned short port = 0;
  ::closesocket(boundLoopbackSocket(port));
  return port;
}

}  // namespace velmora::win32test
