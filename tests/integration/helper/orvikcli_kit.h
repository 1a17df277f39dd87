// The helper as the integration tests run it: a real background helper on a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvik_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves as both uid and gid: runHelper passes it to setgid and setuid, and the tests give it to
// chown for owner and group alike.
constexpr uid_t kNobody = 65534;

struct RunResult {
  // -1 means there is no exit code: the pipe could not be made, or a signal ended the process,
  // runHelper's own SIGKILL included.
  int status = -1;
  std::string stderrText;
};

// Runs the helper and waits for it (the installing process exits once the daemon is ready).
inline RunResult runHelper(const std::vector<std::string>& args, std::optional<uid_t> asUser = {},
                           const std::vector<std::string>& env = {}) {
  int err[2];
  // Close-on-exec keeps both pipe ends out of the helper. The copy dup2 puts on stderr does not
  // carry the flag, so that one survives the exec.
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    // Runs in the child, so the test process keeps its own environment. putenv stores the pointer
    // itself; env stays alive until the exec.
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    // Groups and gid must change while the child is still root, since setuid gives up that right.
    // Exit status 99 marks a failed switch, 98 below a failed exec.
    if (asUser &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)) {
      ::_exit(99);
    }
    std::vector<char*> argv{const_cast<char*>(ORVIKCLI_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(98);
  }
  ::close(err[1]);
  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  char buf[512];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{err[0], POLLIN, 0};
    // The 100 ms slices let the loop see the deadline even when the helper prints nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::read(err[0], buf, sizeof buf);
    // End of file comes once the last holder of the write end has closed it. A background process
    // that kept this stderr open would hold the loop for the full 10 seconds.
    if (n <= 0) break;
    r.stderrText.append(buf, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  // WNOHANG returns 0 for a child that is still running. It is then killed and reaped with a
  // blocking wait, so no zombie stays behind.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Binds with sin_port left at 0, which makes the kernel pick an unused port, and reads the choice
// back with getsockname. The socket is closed before returning so that the helper can bind the
// same port.
inline unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a connected socket that the caller must close, or -1.
inline int connectTo(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without the timeout a silent helper would block talk for good; with it, recv fails after 3
  // seconds and talk returns nothing.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool portOpen(unsigned short port) {
  const int fd = connectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Sends lines on one connection and reads until the helper answers or closes; nothing means
// the connection was closed without an answer.
inline std::optional<std::string> talk(int fd, const std::string& line) {
  const std::string data = line + "\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error; the default SIGPIPE would end
  // the whole test program.
  if (::send(fd, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) {
    return std::nullopt;
  }
  std::string reply;
  char c;
  while (true) {
    // Reading byte by byte takes nothing beyond the newline, so the next talk on the same socket
    // starts at its own reply.
    const auto n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return reply;
    reply.push_back(c);
  }
}

// Gives nothing both for a failed connect and for a close without an answer, so tests expecting a
// refusal also send a valid ping to prove the helper is still up.
inline std::optional<std::string> request(unsigned short port, const std::string& line) {
  const int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  auto reply = talk(fd, line);
  ::close(fd);
  return reply;
}

class OrvikCli : public testing::Test {
 protected:
  void SetUp() override {
    // A skip here still runs TearDown, with dir_ empty.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // mkdtemp writes the final name into this array and creates the directory with mode 0700.
    char tmpl[] = "/tmp/orvikcli-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = freePort();
    portEnv_ = "ORVIKCLI_CONTROL_PORT=" + std::to_string(port_);
    token_ = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";  // 43 characters
    writeToken(tokenFile(), token_, 0600);
  }

  void TearDown() override {
    // Whatever happened, the daemon started here does not outlive the test.
    auto pids = seenPids_;
    // The pid file covers a daemon that install did not record; seenPids_ covers those whose pid
    // file is already gone.
    if (const auto pid = currentPid()) pids.push_back(*pid);
    for (const auto pid : pids) {
      std::error_code ec;  // only our helper binary, never a reused pid
      if (fs::equivalent(fs::path("/proc") / std::to_string(pid) / "exe", ORVIKCLI_BINARY, ec)) {
        ::kill(pid, SIGKILL);
      }
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::optional<pid_t> currentPid() const {
    std::ifstream in(dir_ / "OrvikCli.pid");
    pid_t pid = 0;
    // Pids 0 and 1 are rejected because TearDown signals the result: kill(0) would hit the test's
    // own process group, and 1 is init.
    if (in >> pid && pid > 1) return pid;
    return std::nullopt;
  }

  static void writeToken(const fs::path& file, const std::string& text, mode_t mode) {
    // The temporary stream is flushed and closed at the end of this statement. The chmod then sets
    // the exact mode, whatever the umask.
    std::ofstream(file, std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
  }
  fs::path tokenFile() const { return dir_ / "tunnel-auth-token"; }

  std::vector<std::string> args(const char* action, const fs::path& token) const {
    return {"-D", dir_.string(), "tunnel", action, "--auth-token-file", token.string()};
  }
  RunResult install(const fs::path& token, const std::vector<std::string>& env = {}) {
    auto all = env;
    // Added last, so the fixture's port wins over an entry of the same name in env.
    all.push_back(portEnv_);
    auto r = runHelper(args("install", token), std::nullopt, all);
    // Recorded whatever the exit status, so a daemon left by a failed install is stopped too.
    if (const auto pid = currentPid()) seenPids_.push_back(*pid);
    return r;
  }
  RunResult exitHelper(const fs::path& token) {
    return runHelper(args("exit", token), std::nullopt, {portEnv_});
  }
  bool waitPortClosed() {
    // Twenty probes 100 ms apart, so about two seconds of waiting.
    for (int i = 0; i < 20; ++i) {
      if (!portOpen(port_)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  fs::path dir_;
  unsigned short port_ = 0;
  std::string portEnv_;
  std::string token_;
  std::vector<pid_t> seenPids_;
};

}  // namespace orvik_test
