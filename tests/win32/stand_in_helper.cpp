// Stands in for the tunnel helper in the Windows tests. When VELMORA_STAND_IN_RECORD names a
// file it writes there, under a temporary name moved into place at the end, one line per
// argument (as the runner's start path reads them) and then "cwd=" and its working directory.
//   --exit N        writes "out line" and "err line", exits with N
//   --hang          writes partial output to both streams and never ends
//   --hang-child    starts "--hang" as its own child (which inherits the outputs), then hangs
//   --bytes         writes "caf\xE9\n", which is not UTF-8
// Anything else (the helper's own commands): prints VELMORA_STAND_IN_STDERR to standard error and
// exits with VELMORA_STAND_IN_EXIT (default 0).
#include <windows.h>

#include <cstdlib>
#include <string>

#include "core/vpn/desktop/portable/text_util.h"
#include "runner_start_win32.h"

namespace {

std::wstring environment(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 4096);
  return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

void write(DWORD stream, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

void record(const std::vector<std::string>& arguments) {
  const std::wstring file = environment(L"VELMORA_STAND_IN_RECORD");
  if (file.empty()) return;
  std::string text;
  for (const auto& a : arguments) text += a + "\n";
  wchar_t cwd[MAX_PATH * 4];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  text += "cwd=" + velmora::desktop::wideToUtf8(std::wstring_view(cwd, n)) + "\n";
  const std::wstring temporary = file + L".part";
  const HANDLE h = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(h);
  ::MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
}

[[noreturn]] void hang() {
  write(STD_OUTPUT_HANDLE, "partial-output\n");
  write(STD_ERROR_HANDLE, "partial-error\n");
  ::Sleep(INFINITE);
  std::abort();
}

}  // namespace

int main() {
  const auto arguments = velmora::runner::win32::entryPointArguments();
  record(arguments);
  const std::string first = arguments.empty() ? std::string() : arguments[0];
  if (first == "--exit" && arguments.size() > 1) {
    write(STD_OUTPUT_HANDLE, "out line\n");
    write(STD_ERROR_HANDLE, "err line\n");
    return std::atoi(arguments[1].c_str());
  }
  if (first == "--hang") hang();
  if (first == "--hang-child") {
    wchar_t self[MAX_PATH * 4];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --hang";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                         &startup, &info)) {
      ::CloseHandle(info.hThread);
      ::CloseHandle(info.hProcess);
    }
    ::Sleep(INFINITE);
  }
  if (first == "--bytes") {
    write(STD_OUTPUT_HANDLE, "caf\xE9\n");
    return 0;
  }
  const auto message = environment(L"VELMORA_STAND_IN_STDERR");
  if (!message.empty()) write(STD_ERROR_HANDLE, velmora::desktop::wideToUtf8(message) + "\n");
  const auto code = environment(L"VELMORA_STAND_IN_EXIT");
  return code.empty() ? 0 : std::stoi(velmora::desktop::wideToUtf8(code));
}
