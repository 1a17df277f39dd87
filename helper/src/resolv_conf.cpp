/*
 * Reads the resolver configuration, rewrites it in place and builds the text that points it at the
 * tunnel. Reading and writing both check the opened descriptor with fstat, so the check covers the
 * very file that is then used. Failures come back as text in `error`, and no state is kept between
 * calls.
 */
#include "resolv_conf.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tun_request.h"

namespace orvik {
namespace {

constexpr std::size_t kMaxResolvConfBytes = 64 * 1024;

// Reads errno, so it has to run before close() or another call can change it.
std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string tunnelResolvConf(bool ipv6) {
  std::string text = std::string("nameserver ") + kTunPeer4 + "\n";
  if (ipv6) text += std::string("nameserver ") + kTunPeer6 + "\n";
  return text;
}

std::optional<std::string> readResolvConf(const std::string& path, std::string& error) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check then refuses.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = errorText("cannot open the DNS configuration");
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "the DNS configuration is not a regular file";
    return std::nullopt;
  }
  std::string text;
  char buf[4096];
  while (true) {
    const auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is tested after the next read, so the text may exceed it by up to one buffer
    // before it is refused; exactly 64 KiB still passes.
    if (n <= 0 || text.size() > kMaxResolvConfBytes) {
      ::close(fd);
      if (n < 0 || text.size() > kMaxResolvConfBytes) {
        error = "cannot read the DNS configuration";
        return std::nullopt;
      }
      return text;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

bool rewriteInPlace(const std::string& path, const std::string& content, std::string& error) {
  // Without O_TRUNC the old content stays until it is overwritten. A link at the end of the path
  // fails with ELOOP and is resolved below.
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) {
    // A link (e.g. to a network manager's file): write its final target, still without creating.
    char target[PATH_MAX];
    if (!::realpath(path.c_str(), target)) {
      error = errorText("cannot follow the DNS configuration's link");
      return false;
    }
    fd = ::open(target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    error = errorText("cannot open the DNS configuration for writing");
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "the DNS configuration is not a regular file";
    return false;
  }
  // Written from the start and then cut to length, so a reader never finds the file empty.
  std::size_t done = 0;
  while (done < content.size()) {
    const auto n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = errorText("cannot write the DNS configuration");
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the old tail when the new text is shorter: 30 bytes written over 100 leave 70 old
  // ones until here.
  const bool ok = ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0;
  if (!ok) error = errorText("cannot finish writing the DNS configuration");
  ::close(fd);
  return ok;
}

}  // namespace orvik
