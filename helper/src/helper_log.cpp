#include "helper_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

namespace orvik {
namespace {

// The directory belongs to the user, the helper runs as root: refuse links of any kind, and
// anything but a regular file of our own. O_NONBLOCK keeps a planted FIFO from stalling us.
int openLogFile() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd =
        ::open(HelperLog::kFileName,
               O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ELOOP || errno == ENXIO) ::unlink(HelperLog::kFileName);
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid()) {
      ::close(fd);
      ::unlink(HelperLog::kFileName);
      continue;
    }
    ::fchmod(fd, 0600);
    return fd;
  }
  return -1;
}

}  // namespace

HelperLog::HelperLog(Clock clock) : clock_(std::move(clock)) {}

bool HelperLog::open() {
  const int fd = openLogFile();
  if (fd < 0) return false;
  // Only a log from before the limit was kept while running can be this big; moving it aside
  // would put it over the limit too.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > kSizeLimit && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return true;
}

void HelperLog::write(const std::string& line) {
  flushSuppressed();
  append(line);
}

void HelperLog::writeRefusal(const std::string& line) {
  const auto now = clock_();
  if (!windowOpen_ || now - windowStart_ >= kRefusalWindow) {
    flushSuppressed();
    windowStart_ = now;
    windowOpen_ = true;
    inWindow_ = 0;
  }
  if (inWindow_ >= kRefusalsPerWindow) {
    ++suppressed_;
    return;
  }
  ++inWindow_;
  append(line);
}

void HelperLog::flushSuppressed() {
  if (suppressed_ == 0) return;
  const auto count = suppressed_;
  suppressed_ = 0;
  append("suppressed " + std::to_string(count) + " similar lines");
}

void HelperLog::append(const std::string& line) {
  if (fd_ < 0) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &tm);
  std::string text = stamp + line;
  if (text.size() >= static_cast<std::size_t>(kSizeLimit)) text.resize(kSizeLimit - 1);
  text += '\n';

  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  if (st.st_size + static_cast<off_t>(text.size()) > kSizeLimit && !rotate()) {
    // Losing the old lines is better than passing the limit.
    if (::ftruncate(fd_, 0) != 0) return;
  }
  [[maybe_unused]] auto n = ::write(fd_, text.data(), text.size());
}

bool HelperLog::rotate() {
  // rename() acts on the names themselves: a link at either one is moved or replaced, never
  // followed.
  if (::rename(kFileName, kPreviousFileName) != 0) return false;
  const int fd = openLogFile();
  // Without a fresh file the caller truncates the one still open, now under the older name.
  if (fd < 0) return false;
  ::close(fd_);
  fd_ = fd;
  return true;
}

HelperLog::~HelperLog() {
  flushSuppressed();
  if (fd_ >= 0) ::close(fd_);
}

bool writeFileReplacing(const std::string& name, const std::string& content) {
  std::string tmpl = name + ".XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0 &&
            ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmpl.c_str(), name.c_str()) != 0) {
    ::unlink(tmpl.c_str());
    return false;
  }
  return true;
}

}  // namespace orvik
