#include "helper_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace orvik {
namespace {
constexpr off_t kLogLimit = 256 * 1024;
constexpr const char* kLogName = "OrvikCli.log";
}  // namespace

bool HelperLog::open() {
  // The directory belongs to the user, the helper runs as root: refuse links of any kind.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(kLogName, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == ELOOP) ::unlink(kLogName);
      continue;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_uid != ::geteuid()) {
      ::close(fd);
      ::unlink(kLogName);
      continue;
    }
    if (st.st_size > kLogLimit) [[maybe_unused]]
      auto r = ::ftruncate(fd, 0);
    ::fchmod(fd, 0600);
    fd_ = fd;
    return true;
  }
  return false;
}

void HelperLog::write(const std::string& line) {
  if (fd_ < 0) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &tm);
  const std::string text = stamp + line + "\n";
  [[maybe_unused]] auto n = ::write(fd_, text.data(), text.size());
}

HelperLog::~HelperLog() {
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
