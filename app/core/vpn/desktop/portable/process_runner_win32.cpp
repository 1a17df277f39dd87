// The bounded process runner on Windows: CreateProcessW with both outputs on overlapped pipes,
// waited on together with the process against one deadline, and the tool's whole process tree
// held in a job object so that a time-out ends its children too.
#include <windows.h>

#include <array>
#include <atomic>
#include <vector>

#include "core/vpn/desktop/portable/process_runner.h"
#include "core/vpn/desktop/portable/text_util.h"
#include "core/vpn/desktop/portable/windows_command_line.h"
#include "core/vpn/desktop/portable/windows_port_owner.h"

namespace velmora::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

[[noreturn]] void startFailed(const std::string& what, DWORD error) {
  throw ProcessStartError(what + " (error " + std::to_string(error) + ")");
}

// An anonymous pipe cannot be read with a time limit, so each output gets a named pipe of its
// own: the server end overlapped and kept here, the client end inheritable for the child.
struct OutputPipe {
  Handle read;
  Handle childWrite;
};

OutputPipe makeOutputPipe() {
  static std::atomic<unsigned> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\velmora-run-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter++) + L"-" + std::to_wstring(::GetTickCount64());
  OutputPipe p;
  // First and only instance, local clients only, joined at once by the child's end below: a pipe
  // of that name made by someone else fails here instead of being joined, and nobody can join
  // ours after the child's end has.
  p.read.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
  if (!p.read) startFailed("CreateNamedPipeW", ::GetLastError());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  p.childWrite.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.childWrite) startFailed("CreateFileW pipe", ::GetLastError());
  return p;
}

// One output stream being collected with overlapped reads.
struct Collection {
  Handle pipe;
  Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED overlapped{};
  std::array<char, 8192> buffer{};
  std::string bytes;
  bool pending = false;
  bool ended = false;
  bool failed = false;

  void finish(DWORD error) {
    ended = true;
    failed = error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF;
  }

  // Issues reads until one is pending or the stream has ended.
  void issue() {
    while (!ended && !pending) {
      overlapped = OVERLAPPED{};
      overlapped.hEvent = event.get();
      DWORD n = 0;
      if (::ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n,
                     &overlapped)) {
        bytes.append(buffer.data(), n);
        continue;
      }
      const DWORD error = ::GetLastError();
      if (error == ERROR_IO_PENDING) {
        pending = true;
      } else {
        finish(error);
      }
    }
  }

  // After the event fired: takes the result of the pending read and issues the next.
  void complete() {
    DWORD n = 0;
    pending = false;
    if (::GetOverlappedResult(pipe.get(), &overlapped, &n, FALSE)) {
      bytes.append(buffer.data(), n);
      issue();
    } else {
      finish(::GetLastError());
    }
  }

  // The buffer must outlive a pending read: cancel it and wait for the cancellation.
  void stop() {
    if (!pending) return;
    ::CancelIoEx(pipe.get(), &overlapped);
    DWORD n = 0;
    if (::GetOverlappedResult(pipe.get(), &overlapped, &n, TRUE)) bytes.append(buffer.data(), n);
    pending = false;
  }
};

DWORD waitMs(microseconds left) {
  if (left <= microseconds::zero()) return 0;
  const auto ms = (left.count() + 999) / 1000;
  return ms > 60'000 ? 60'000 : static_cast<DWORD>(ms);
}

// Waits until the process has exited (when `needExit`) and both streams have ended, or until
// `deadline`; true when everything waited for happened.
bool pump(HANDLE process, bool needExit, std::array<Collection, 2>& streams,
          Clock::time_point deadline, bool& exited) {
  while (true) {
    if (needExit && !exited) exited = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    if ((!needExit || exited) && streams[0].ended && streams[1].ended) return true;
    const auto left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
    if (left <= microseconds::zero()) return false;
    std::array<HANDLE, 3> handles{};
    std::array<Collection*, 3> owners{};
    DWORD count = 0;
    if (needExit && !exited) handles[count++] = process;
    for (auto& c : streams) {
      if (c.pending) {
        owners[count] = &c;
        handles[count++] = c.event.get();
      }
    }
    const DWORD r = ::WaitForMultipleObjects(count, handles.data(), FALSE, waitMs(left));
    if (r == WAIT_TIMEOUT) continue;
    if (r == WAIT_FAILED || r >= WAIT_OBJECT_0 + count) {
      for (auto& c : streams) {
        if (!c.ended) c.failed = c.ended = true;
      }
      continue;
    }
    Collection* c = owners[r - WAIT_OBJECT_0];
    if (c) c->complete();
  }
}

}  // namespace

std::optional<std::string> decodeCodePage(std::string_view bytes, unsigned codePage) {
  if (bytes.empty()) return std::string();
  if (bytes.size() > 0x7fffffff) return std::nullopt;
  const int inLength = static_cast<int>(bytes.size());
  DWORD flags = MB_ERR_INVALID_CHARS;
  int units = ::MultiByteToWideChar(codePage, flags, bytes.data(), inLength, nullptr, 0);
  if (units == 0 && ::GetLastError() == ERROR_INVALID_FLAGS) {
    // Some code pages (the ISO-2022 family among them) take no flags at all.
    flags = 0;
    units = ::MultiByteToWideChar(codePage, flags, bytes.data(), inLength, nullptr, 0);
  }
  if (units == 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  if (::MultiByteToWideChar(codePage, flags, bytes.data(), inLength, wide.data(), units) != units) {
    return std::nullopt;
  }
  return wideToUtf8(wide);
}

DesktopTunProcessResult runDesktopTunProcess(const std::string& executable,
                                             const std::vector<std::string>& arguments,
                                             microseconds timeout, bool strictBudget,
                                             ProcessOutputEncoding encoding) {
  const auto started = Clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<microseconds>(Clock::now() - started);
  };

  const auto program = utf8ToWide(executable);
  if (!program || program->empty()) throw ProcessStartError("program name is not UTF-8");
  std::vector<std::wstring> wideArguments;
  for (const auto& a : arguments) {
    const auto w = utf8ToWide(a);
    if (!w) throw ProcessStartError("argument is not UTF-8");
    wideArguments.push_back(*w);
  }
  std::wstring commandLine = buildWindowsCommandLine(*program, wideArguments);

  OutputPipe out = makeOutputPipe();
  OutputPipe err = makeOutputPipe();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));
  if (!input) startFailed("open NUL", ::GetLastError());

  // Only these three handles reach the child, even while other threads start processes of
  // their own with inheritable handles.
  std::array<HANDLE, 3> inherited{input.get(), out.childWrite.get(), err.childWrite.get()};
  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeStore(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStore.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    startFailed("InitializeProcThreadAttributeList", ::GetLastError());
  }
  struct AttributeListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeListGuard() { ::DeleteProcThreadAttributeList(list); }
  } attributeGuard{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), sizeof inherited, nullptr, nullptr)) {
    startFailed("UpdateProcThreadAttribute", ::GetLastError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out.childWrite.get();
  startup.StartupInfo.hStdError = err.childWrite.get();
  startup.lpAttributeList = attributes;

  // The job ends the tool's children with it; without a job (a parent job that refuses nesting)
  // only the tool itself is ended.
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits)) {
      job.reset();
    }
  }

  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT |
                            CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
    const DWORD error = ::GetLastError();
    startFailed(executable + ": CreateProcessW", error);
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  const auto terminate = [&] {
    if (!job || !::TerminateJobObject(job.get(), 1)) ::TerminateProcess(process.get(), 1);
  };
  // The child holds its own copies now; ours would keep the pipes from ever ending.
  out.childWrite.reset();
  err.childWrite.reset();
  input.reset();

  std::array<Collection, 2> streams;
  streams[0].pipe.reset(out.read.release());
  streams[1].pipe.reset(err.read.release());
  const auto collectRest = [&](microseconds limit) {
    bool ignored = true;
    pump(process.get(), false, streams, Clock::now() + limit, ignored);
    for (auto& c : streams) c.stop();
  };

  DesktopTunProcessResult result;
  // A start that took the whole budget counts as a time-out; the late process is killed.
  if (strictBudget && _remainingProcessTime(timeout, elapsed()) == microseconds::zero()) {
    terminate();
    ::ResumeThread(thread.get());
    collectRest(std::chrono::milliseconds(100));
    result.completion = DesktopTunProcessCompletion::timedOut;
    return result;
  }
  ::ResumeThread(thread.get());
  for (auto& c : streams) c.issue();

  const auto waitLimit = strictBudget ? _remainingProcessTime(timeout, elapsed(), true) : timeout;
  bool exited = false;
  if (pump(process.get(), true, streams, Clock::now() + waitLimit, exited)) {
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    result.completion = DesktopTunProcessCompletion::exited;
    result.exitCode = static_cast<int>(code);
  } else {
    result.completion = DesktopTunProcessCompletion::timedOut;
    // Windows has no polite request to end a console tool: ending the job is the terminate step,
    // and the process handle is ended by force if it still runs after the grace.
    terminate();
    const auto grace = strictBudget
                           ? std::min(_remainingProcessTime(timeout, elapsed()),
                                      std::chrono::duration_cast<microseconds>(kProcessExitGrace))
                           : std::chrono::duration_cast<microseconds>(kProcessExitGrace);
    if (::WaitForSingleObject(process.get(), waitMs(grace)) != WAIT_OBJECT_0) {
      ::TerminateProcess(process.get(), 1);
    }
  }
  // Whatever the tool wrote before it ended still counts.
  collectRest(std::chrono::milliseconds(200));

  const auto decode = [&](const Collection& c, std::string& text) {
    if (encoding == ProcessOutputEncoding::utf8) {
      text = decodeUtf8Lenient(c.bytes);
      return true;
    }
    auto decoded = decodeCodePage(c.bytes, CP_ACP);
    if (!decoded) return false;
    text = std::move(*decoded);
    return true;
  };
  const bool outDecoded = decode(streams[0], result.stdoutText);
  const bool errDecoded = decode(streams[1], result.stderrText);
  result.outputReadFailed = streams[0].failed || streams[1].failed || !outDecoded || !errDecoded;
  return result;
}

}  // namespace velmora::desktop
