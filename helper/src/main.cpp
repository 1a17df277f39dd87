// OrvikCli: the tunnel helper. Runs as root, stays in the background and takes commands on a
// loopback control port from whoever holds the token.
//
//   OrvikCli -D <dir> tunnel install --auth-token-file <path>
//   OrvikCli -D <dir> tunnel exit    --auth-token-file <path>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <orvik/protocol.h>

#include "control_server.h"
#include "helper_log.h"
#include "journal.h"
#include "token_file.h"
#include "tunnel_service.h"

namespace {

// A relative name: it lands in the -D directory only because install() changes into it before
// writing.
constexpr const char* kPidFileName = "OrvikCli.pid";

struct Options {
  std::string directory;
  std::string action;  // install | exit
  std::string tokenFile;
};

int fail(const std::string& message) {
  std::cerr << "OrvikCli: " << message << std::endl;
  return 1;
}

// Flags and the two action words may come in any order, and a repeated flag keeps its last value.
// An unknown flag falls into `rest` and so ends in the usage message. `error` is set on each path
// that returns nothing.
std::optional<Options> parseArguments(int argc, char** argv, std::string& error) {
  Options o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-D" || a == "--auth-token-file") {
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return std::nullopt;
      }
      (a == "-D" ? o.directory : o.tokenFile) = argv[++i];
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2 || rest[0] != "tunnel" || (rest[1] != "install" && rest[1] != "exit")) {
    error = "usage: OrvikCli -D <dir> tunnel install|exit --auth-token-file <path>";
    return std::nullopt;
  }
  if (o.directory.empty() || o.tokenFile.empty()) {
    error = "-D and --auth-token-file are required";
    return std::nullopt;
  }
  o.action = rest[1];
  return o;
}

// The control port; tests move it away from the real one so they can run beside a helper.
std::optional<unsigned short> controlPort() {
  const char* v = std::getenv("ORVIKCLI_CONTROL_PORT");
  // Unset and empty both mean the default port.
  if (!v || !*v) return orvik::proto::kDefaultPort;
  char* end = nullptr;
  const long p = std::strtol(v, &end, 10);
  // Text left over after the number refuses the value: "80x" stops at the x. A number too large
  // for long comes back as LONG_MAX and fails the range test.
  if (*end || p < 1 || p > 65535) return std::nullopt;
  return static_cast<unsigned short>(p);
}

int listenLoopback(unsigned short port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The working directory is the user's, and root writes its log and pid file there: it is
// opened one name at a time without following a link anywhere on the way (a link the user
// planted would send those writes elsewhere), and what is reached must be the served user's or
// root's. The descriptor is what the helper then works in, so nothing renamed later counts.
int openWorkingDirectory(const std::string& path, uid_t owner, std::string& error) {
  int fd = ::open(path.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  std::string reached = path.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    reached += (reached.empty() || reached.back() == '/' ? "" : "/") + name;
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    struct stat st {};
    const bool isLink = next < 0 && ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
    ::close(fd);
    if (next < 0) {
      error = isLink ? reached + " is a symbolic link" : reached + ": " + std::strerror(openError);
      return -1;
    }
    fd = next;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != owner)) {
    ::close(fd);
    error = "it belongs to another user";
    return -1;
  }
  return fd;
}

int install(const Options& o, unsigned short port, uid_t peerUid) {
  if (::geteuid() != 0) return fail("tunnel install needs root rights");
  {
    std::string error;
    const int dir = openWorkingDirectory(o.directory, peerUid, error);
    if (dir < 0) return fail("refusing the working directory: " + error);
    const int entered = ::fchdir(dir) == 0 ? 0 : errno;
    ::close(dir);
    if (entered != 0) {
      return fail("cannot enter the working directory: " + std::string(std::strerror(entered)));
    }
  }
  const auto token = orvik::readTokenFile(o.tokenFile, peerUid);
  if (!token.token) return fail(token.error);

  std::string error;
  // The journal and the saved DNS configuration live there, out of the user's reach.
  if (!orvik::prepareRuntimeDirectory(orvik::kRuntimeDirectory, error)) return fail(error);
  const int listenFd = listenLoopback(port, error);
  if (listenFd < 0) {
    return fail("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + error);
  }

  // The starter waits until the background process is ready, so its exit status means
  // something to whoever launched it.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return fail("pipe failed");
  const pid_t first = ::fork();
  if (first < 0) return fail("fork failed");
  if (first > 0) {
    ::close(ready[1]);
    ::close(listenFd);
    char byte = 0;
    ssize_t n;
    do {
      n = ::read(ready[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::waitpid(first, nullptr, 0);
    return n == 1 ? 0 : fail("the background service did not start");
  }
  ::close(ready[0]);
  ::setsid();
  const pid_t second = ::fork();
  if (second < 0) ::_exit(1);
  if (second > 0) ::_exit(0);

  ::umask(077);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(devnull, STDOUT_FILENO);
    ::dup2(devnull, STDERR_FILENO);
    if (devnull > STDERR_FILENO) ::close(devnull);
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);

  orvik::HelperLog log;
  log.open();
  // Runs once a crash or SIGKILL of an earlier run has been dealt with (its journal).
  const auto announce = [&] {
    if (!orvik::writeFileReplacing(kPidFileName, std::to_string(::getpid()) + "\n")) {
      log.write("cannot write the pid file");
      ::_exit(1);
    }
    log.write("listening on 127.0.0.1:" + std::to_string(port) + " pid " +
              std::to_string(::getpid()));
    const char ok = 1;
    [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
    ::close(ready[1]);
  };

  orvik::ServerOptions server;
  server.listenFd = listenFd;
  server.port = port;
  server.token = *token.token;
  server.started = std::chrono::steady_clock::now();
  server.peerUid = peerUid;
  try {
    orvik::runControlServer(server, log, announce, [] { ::unlink(kPidFileName); });
  } catch (const std::exception& e) {
    log.write(std::string("stopped on error: ") + e.what());
    ::unlink(kPidFileName);
    ::_exit(1);
  }
  log.write("stopped");
  ::_exit(0);
}

// Connect, write and read are chained callbacks on one io_context, so a single time limit covers
// all three. The first error is stored in `result` and ends the chain; success is stored only by
// the final read.
int requestExit(const Options& o, unsigned short port) {
  const auto token = orvik::readTokenFile(o.tokenFile, ::geteuid());
  if (!token.token) return fail(token.error);

  using asio::ip::tcp;
  asio::io_context io;
  tcp::socket socket(io);
  // Stays in place if the four seconds pass before a callback stores an outcome, so a stalled
  // connect, write or read is reported as a timeout.
  asio::error_code result = asio::error::timed_out;
  std::string reply;
  const auto request =
      orvik::proto::formatRequest({*token.token, orvik::proto::cmd::kExit, {}}) + "\n";
  socket.async_connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](const asio::error_code& ec) {
        if (ec) {
          result = ec;
          return;
        }
        asio::async_write(socket, asio::buffer(request),
                          [&](const asio::error_code& wec, std::size_t) {
                            if (wec) {
                              result = wec;
                              return;
                            }
                            // The reply may grow to 1024 bytes; if no newline has come by then,
                            // the read fails with an error of its own.
                            asio::async_read_until(
                                socket, asio::dynamic_buffer(reply, 1024), '\n',
                                [&](const asio::error_code& rec, std::size_t) { result = rec; });
                          });
      });
  io.run_for(std::chrono::seconds(4));
  if (result == asio::error::connection_refused) return fail("the helper is not running");
  if (result == asio::error::timed_out) return fail("the helper did not answer in time");
  if (result == asio::error::eof || result == asio::error::connection_reset) {
    return fail("the helper refused the request (wrong token?)");
  }
  if (result) return fail("cannot reach the helper: " + result.message());
  // rfind with position 0 tests only the start of the reply, so text may follow the word.
  if (reply.rfind(orvik::proto::word::kOk, 0) != 0)
    return fail("the helper answered: " + orvik::trimToken(reply));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A root process relies on nothing it inherited: the few variables it reads are taken first,
  // then the environment (PATH, LD_*, locale) is dropped and every descriptor beyond 0-2 closed.
  const uid_t peerUid = orvik::requestingUser();
  // Has to be read before clearenv(); a bad value is reported only after the arguments have been
  // checked.
  const auto port = controlPort();
  ::clearenv();
  ::close_range(3, ~0U, 0);
  std::string error;
  const auto options = parseArguments(argc, argv, error);
  if (!options) return fail(error);
  if (!port) return fail("ORVIKCLI_CONTROL_PORT is not a port number");
  if (options->action == "install") return install(*options, *port, peerUid);
  return requestExit(*options, *port);
}
