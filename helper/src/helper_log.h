// The helper's own small log in its working directory. Never receives the token.
#pragma once

#include <string>

namespace orvik {

class HelperLog {
 public:
  // Opens "OrvikCli.log" in the current directory without following links; a log that grew
  // past its limit starts over.
  bool open();
  void write(const std::string& line);
  ~HelperLog();

 private:
  int fd_ = -1;
};

// Writes `content` to `name` in the current directory through a fresh file and a rename, so an
// existing link there is replaced rather than written through.
bool writeFileReplacing(const std::string& name, const std::string& content);

}  // namespace orvik
