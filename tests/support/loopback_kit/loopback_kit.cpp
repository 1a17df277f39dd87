/*
 * Gives tests loopback sockets, file helpers, a child process and a threaded TCP server. The
 * socket helpers build on one another: each descriptor is close-on-exec, so a program started by
 * Child does not inherit it, and a failed bind, listen or connect comes back as -1.
 * ConnectionServer runs one acceptor thread that starts a worker per connection; mutex_ guards
 * what they share with the destructor, which ends the acceptor before it collects the workers.
 */
#include "loopback_kit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velmora::testkit {

sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int boundLoopback(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddress(0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listenLoopback(int backlog) {
  int fd = boundLoopback(SOCK_STREAM);
  if (fd >= 0 && ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// After a bind to port 0 this is how the number the system picked is learned. The zeroed address
// makes the answer 0 if getsockname fails.
uint16_t localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

int connectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddress(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t freePort() {
  int fd = boundLoopback(SOCK_STREAM);
  if (fd < 0) throw std::runtime_error("no free loopback port");
  uint16_t port = localPort(fd);
  ::close(fd);
  return port;
}

// Each try is a real connection closed at once, so the server sees a client that sends nothing. A
// limit of zero answers false without trying.
bool waitForPort(uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string s((std::istreambuf_iterator<char>(in)), {});
  // The command name in parentheses may hold spaces; the fields after it are plain.
  const auto close = s.rfind(')');
  if (close == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The text after the parenthesis starts at field 3, so i follows the numbering of /proc stat
  // fields: 14 is user time and 15 system time, in clock ticks. With 150 and 50 ticks at 100 per
  // second the result is 2.0.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string makeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  return templ;
}

Child::Child(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Must follow the open of descriptor 1: sharing that one open file, output and errors use a
  // single offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() { terminate(); }

bool Child::alive() {
  // Polls without blocking and reaps an ended child. Forgetting the pid then keeps terminate()
  // from signalling a number the system may have given to another process.
  if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

void Child::terminate() {
  if (!alive()) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!alive()) return;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

ConnectionServer::ConnectionServer(std::function<void(int fd)> handle)
    : handle_(std::move(handle)), listenFd_(listenLoopback(128)) {
  if (listenFd_ < 0) throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = localPort(listenFd_);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) break;
        continue;
      }
      track(fd);
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] {
        handle_(fd);
        // Comes before the close: a closed number can be reused by a new connection, whose entry
        // this would then erase.
        untrack(fd);
        ::close(fd);
      });
    }
  });
}

ConnectionServer::~ConnectionServer() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  // With the acceptor joined, no worker can be added. The threads are moved out and joined without
  // the lock, because each worker takes mutex_ in untrack before it ends and would deadlock
  // otherwise.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void ConnectionServer::track(int fd) {
  std::lock_guard lock(mutex_);
  open_.insert(fd);
  // Catches a socket added after the destructor has walked open_. As stopping_ is set before that
  // walk, either the walk or this check shuts the socket down.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionServer::untrack(int fd) {
  std::lock_guard lock(mutex_);
  open_.erase(fd);
}

}  // namespace velmora::testkit
