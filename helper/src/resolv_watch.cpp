#include "resolv_watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvik {
namespace {

// Whole writes and renames only: a file is read once its writer is done with it.
constexpr std::uint32_t kDirectoryEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_ONLYDIR;
constexpr std::uint32_t kFileEvents = IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ResolvConfWatch::ResolvConfWatch(std::string path) : path_(std::move(path)), name_(nameOf(path_)) {}

ResolvConfWatch::~ResolvConfWatch() { stop(); }

bool ResolvConfWatch::start(std::string& error) {
  stop();
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    error = std::string("cannot watch the DNS configuration: ") + std::strerror(errno);
    return false;
  }
  arm();
  if (dirWatch_ < 0) {
    error = "cannot watch " + directoryOf(path_) + ": " + std::strerror(errno);
    stop();
    return false;
  }
  return true;
}

void ResolvConfWatch::stop() {
  if (fd_ >= 0) ::close(fd_);  // every watch goes with it
  fd_ = -1;
  dirWatch_ = fileWatch_ = targetDirWatch_ = -1;
  targetName_.clear();
}

void ResolvConfWatch::arm() {
  // Adding a watch to what is watched already gives the same number back.
  dirWatch_ = ::inotify_add_watch(fd_, directoryOf(path_).c_str(), kDirectoryEvents);
  // Follows a link: this watches the file written in place, wherever it lies (also a file
  // mounted over the path, whose directory events go elsewhere). A file replaced is of no
  // interest any more.
  const int file = ::inotify_add_watch(fd_, path_.c_str(), kFileEvents);
  if (fileWatch_ >= 0 && fileWatch_ != file) ::inotify_rm_watch(fd_, fileWatch_);
  fileWatch_ = file;
  char target[PATH_MAX];
  std::string targetDir;
  if (::realpath(path_.c_str(), target) && path_ != target) {
    targetDir = directoryOf(target);
    targetName_ = nameOf(target);
  } else {
    targetName_.clear();
  }
  const int before = targetDirWatch_;
  targetDirWatch_ =
      targetDir.empty() ? -1 : ::inotify_add_watch(fd_, targetDir.c_str(), kDirectoryEvents);
  // The link leads elsewhere now: the old target's directory is of no interest.
  if (before >= 0 && before != targetDirWatch_ && before != dirWatch_) {
    ::inotify_rm_watch(fd_, before);
  }
}

bool ResolvConfWatch::takeEvents() {
  if (fd_ < 0) return false;
  bool relevant = false;
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    const auto n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + e->len;
      const std::string name = e->len ? std::string(e->name) : std::string();
      if (e->mask & IN_Q_OVERFLOW) {
        relevant = true;  // events were lost: look anyway
      } else if (e->wd == fileWatch_ && (e->mask & kFileEvents)) {
        relevant = true;
      } else if (e->wd == dirWatch_ && name == name_) {
        // A file created in place is looked at once written; a new link is whole at once.
        struct stat st {};
        relevant = relevant || !(e->mask & IN_CREATE) ||
                   (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
      } else if (e->wd == targetDirWatch_ && name == targetName_ && !(e->mask & IN_CREATE)) {
        relevant = true;
      }
    }
  }
  arm();
  return relevant;
}

}  // namespace orvik
