// Helpers of the tests against the real Windows API: a private folder per test, the stand-in
// helper and what it recorded, and the Wine check used by tests that meet a Wine limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::win32test {

// Texts are UTF-8; Windows calls get them as UTF-16.
std::wstring wide(const std::string& utf8);

// The tests' own folder, where the build puts the stand-in helper.
std::string binDirectory();
std::string standInHelper();

// Running under Wine (ntdll exports wine_get_version).
bool underWine();

// A new, empty folder under the temporary folder whose name holds a blank and non-ASCII
// letters, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

void copyFile(const std::string& from, const std::string& to);
void writeFile(const std::string& path, const std::string& content);
std::optional<std::string> readFile(const std::string& path);

// Sets an environment variable for this process and the programs it starts; restores the old
// state on destruction.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::wstring> old_;
};

// The stand-in's record (its arguments, then "cwd=<dir>") once the file exists, or nothing
// after `limit`.
std::optional<std::vector<std::string>> waitForRecord(
    const std::string& file, std::chrono::milliseconds limit = std::chrono::seconds(15));

// A TCP listener on 127.0.0.1 with a port of the system's choice.
class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  unsigned short port() const { return port_; }

 private:
  unsigned long long socket_;
  unsigned short port_ = 0;
};

// A loopback port nobody listens on (bound, then released).
unsigned short freeLoopbackPort();

}  // namespace velmora::win32test
