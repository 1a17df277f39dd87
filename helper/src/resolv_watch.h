// Notices another program rewriting /etc/resolv.conf while the tunnel points it at itself: a
// write in place, a file renamed over it, a link turned elsewhere, and the same for the file a
// link leads to. Only says that something may have changed; the caller reads the file.
#pragma once

#include <string>

#include "resolv_conf.h"

namespace orvik {

class ResolvConfWatch {
 public:
  explicit ResolvConfWatch(std::string path = kResolvConfPath);
  ~ResolvConfWatch();
  ResolvConfWatch(const ResolvConfWatch&) = delete;
  ResolvConfWatch& operator=(const ResolvConfWatch&) = delete;

  bool start(std::string& error);
  void stop();
  bool active() const { return fd_ >= 0; }
  // A non-blocking inotify descriptor: readable when events wait.
  int fd() const { return fd_; }
  // Reads every waiting event; true when one of them may have changed the file. The watches
  // follow the file: after a rename or a new link they are on what the path leads to now.
  bool takeEvents();

 private:
  void arm();

  std::string path_;
  std::string name_;  // the last part of path_
  int fd_ = -1;
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  int targetDirWatch_ = -1;
  std::string targetName_;
};

}  // namespace orvik
