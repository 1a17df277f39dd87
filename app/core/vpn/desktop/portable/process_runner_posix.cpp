#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/vpn/desktop/portable/process_runner.h"
#include "core/vpn/desktop/portable/text_util.h"
#include "core/vpn/desktop/portable/windows_port_owner.h"

extern char** environ;

namespace velmora::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// Owns one descriptor and closes it on destruction, so the pipes are also closed when a start
// error is thrown. -1 means empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // release() empties the source before reset() runs, so moving an object onto itself keeps its
    // descriptor open.
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe makePipe() {
  int fds[2];
  // Close-on-exec makes the error pipe close by itself when exec succeeds, which the parent sees
  // as end of file. The copies that dup2 makes on stdout and stderr do not inherit the flag and
  // stay open in the tool.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw ProcessStartError(std::string("pipe: ") + std::strerror(errno));
  }
  Pipe p;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return p;
}

// One output stream being collected.
struct Collection {
  Fd fd;
  std::string bytes;
  bool ended = false;
  bool failed = false;

  // Reads what is available; ends on EOF or error.
  void readAvailable() {
    char buf[8192];
    // Needs a non-blocking descriptor: the loop leaves a stream that is still open only through
    // EAGAIN, and a blocking read would hold up the caller's deadline check.
    while (!ended) {
      const auto n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        bytes.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        ended = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;
      } else {
        failed = true;
        ended = true;
      }
    }
  }
};

int pollMs(microseconds left) {
  if (left <= microseconds::zero()) return 0;
  // Rounds up, so 1500 us becomes 2 ms and a last 1 us still waits 1 ms instead of spinning with a
  // zero timeout. The cap of one second brings the caller back to its own clock check.
  const auto ms = (left.count() + 999) / 1000;
  return ms > 1000 ? 1000 : static_cast<int>(ms);
}

// Waits for the child's exit up to `limit`; true when it has been reaped.
bool waitExit(pid_t pid, microseconds limit, int& status) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // WNOHANG keeps the deadline in force; the exit is looked for every 5 ms, and at least once
    // even with a zero limit.
    const auto r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // not our child any more
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

DesktopTunProcessResult runDesktopTunProcess(const std::string& executable,
                                             const std::vector<std::string>& arguments,
                                             microseconds timeout, bool strictBudget,
                                             ProcessOutputEncoding) {
  const auto started = Clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<microseconds>(Clock::now() - started);
  };

  Pipe out = makePipe();
  Pipe err = makePipe();
  Pipe execError = makePipe();

  std::vector<std::string> argvStore;
  argvStore.push_back(executable);
  argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw ProcessStartError(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // Own process group, so a tool's children are ended with it.
    ::setpgid(0, 0);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(out.write.get(), STDOUT_FILENO);
    ::dup2(err.write.get(), STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    const int e = errno;
    [[maybe_unused]] auto n = ::write(execError.write.get(), &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any signal
  out.write.reset();
  err.write.reset();
  execError.write.reset();

  const auto killGroup = [pid](int sig) {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
  };

  // The start: exec either succeeds (pipe closes) or reports its errno.
  {
    pollfd p{execError.read.get(), POLLIN, 0};
    int ready = 0;
    const auto startDeadline = strictBudget ? started + _remainingProcessTime(timeout, elapsed())
                                            : Clock::time_point::max();
    do {
      const auto left = std::chrono::duration_cast<microseconds>(startDeadline - Clock::now());
      ready = ::poll(&p, 1, strictBudget ? pollMs(left) : 1000);
      if (ready < 0 && errno != EINTR) break;
    } while (ready <= 0 && Clock::now() < startDeadline);
    if (ready <= 0) {
      killGroup(SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      DesktopTunProcessResult r;
      r.completion = DesktopTunProcessCompletion::timedOut;
      return r;
    }
    int childErrno = 0;
    const auto n = ::read(execError.read.get(), &childErrno, sizeof childErrno);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      throw ProcessStartError(executable + ": " + std::strerror(childErrno));
    }
  }

  std::array<Collection, 2> streams;
  streams[0].fd.reset(out.read.release());
  streams[1].fd.reset(err.read.release());
  for (auto& c : streams) ::fcntl(c.fd.get(), F_SETFL, ::fcntl(c.fd.get(), F_GETFL) | O_NONBLOCK);

  const auto waitLimit = strictBudget ? _remainingProcessTime(timeout, elapsed(), true) : timeout;
  const auto deadline = Clock::now() + waitLimit;
  int status = 0;
  bool exited = false;
  while (true) {
    if (!exited) {
      const auto r = ::waitpid(pid, &status, WNOHANG);
      exited = r == pid || (r < 0 && errno == ECHILD);
    }
    if (exited && streams[0].ended && streams[1].ended) break;
    const auto left = std::chrono::duration_cast<microseconds>(deadline - Clock::now());
    if (left <= microseconds::zero()) break;
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    for (auto& c : streams) {
      if (!c.ended) fds[count++] = pollfd{c.fd.get(), POLLIN, 0};
    }
    // With both streams ended only the exit is awaited; look again shortly.
    const int wait = count == 0 ? std::min(pollMs(left), 5) : std::min(pollMs(left), 50);
    const int ready = ::poll(fds.data(), count, wait);
    if (ready < 0 && errno != EINTR) {
      for (auto& c : streams) {
        if (!c.ended) c.failed = c.ended = true;
      }
    }
    for (auto& c : streams) {
      if (!c.ended) c.readAvailable();
    }
  }

  DesktopTunProcessResult result;
  if (exited && streams[0].ended && streams[1].ended) {
    result.completion = DesktopTunProcessCompletion::exited;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    result.completion = DesktopTunProcessCompletion::timedOut;
    if (!exited) {
      killGroup(SIGTERM);
      const auto grace = strictBudget
                             ? std::min(_remainingProcessTime(timeout, elapsed()),
                                        std::chrono::duration_cast<microseconds>(kProcessExitGrace))
                             : std::chrono::duration_cast<microseconds>(kProcessExitGrace);
      if (!waitExit(pid, grace, status)) {
        killGroup(SIGKILL);
        waitExit(pid, std::chrono::seconds(5), status);
      }
    } else {
      // The tool ended but its children still hold the outputs open.
      ::kill(-pid, SIGKILL);
    }
    // Whatever the tool wrote before it ended still counts.
    for (auto& c : streams) {
      if (!c.ended) c.readAvailable();
    }
  }
  result.stdoutText = decodeUtf8Lenient(streams[0].bytes);
  result.stderrText = decodeUtf8Lenient(streams[1].bytes);
  result.outputReadFailed = streams[0].failed || streams[1].failed;
  return result;
}

}  // namespace velmora::desktop
