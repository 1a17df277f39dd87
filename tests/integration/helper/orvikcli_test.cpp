// OrvikCli end to end: a real background helper on a free loopback port.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "orvikcli_kit.h"

namespace {

using namespace orvik_test;

// Walks one helper through its whole life: install, requests, log, exit, and a second exit with
// nothing running.
TEST_F(OrvikCli, InstallListensAnswersAndExitStopsIt) {
  const auto started = install(tokenFile());
  ASSERT_EQ(started.status, 0) << started.stderrText;
  const auto pid = currentPid();
  ASSERT_TRUE(pid);
  // Signal 0 delivers nothing; it just checks that the process exists.
  EXPECT_EQ(::kill(*pid, 0), 0);

  // Two requests on one connection.
  const int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(talk(fd, token_ + " ping"), "OK pong 1");
  const auto status = talk(fd, token_ + " status");
  ::close(fd);
  ASSERT_TRUE(status);
  // Ties the process that answers on the port to the one named in the pid file.
  EXPECT_NE(status->find("pid=" + std::to_string(*pid)), std::string::npos) << *status;
  // With a valid token even an unknown command gets an answer; a bad token gets a closed
  // connection instead.
  EXPECT_EQ(request(port_, token_ + " nonsense"), "ERR unknown_command");

  // The helper's log never holds the token.
  std::stringstream log;
  log << std::ifstream(dir_ / "OrvikCli.log").rdbuf();
  // Must hold for the next check to mean anything: a missing or empty log would not contain the
  // token either.
  EXPECT_NE(log.str().find("listening on 127.0.0.1:" + std::to_string(port_)), std::string::npos);
  EXPECT_EQ(log.str().find(token_), std::string::npos);

  const auto stopped = exitHelper(tokenFile());
  EXPECT_EQ(stopped.status, 0) << stopped.stderrText;
  EXPECT_TRUE(waitPortClosed());
  // The port can close before the process is gone, so it gets up to two more seconds. Signal 0
  // also succeeds on a process that has ended but is not yet reaped.
  for (int i = 0; i < 20 && ::kill(*pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(::kill(*pid, 0), 0);
  EXPECT_FALSE(fs::exists(dir_ / "OrvikCli.pid"));

  // Nothing left to stop: a message and a failure status.
  const auto again = exitHelper(tokenFile());
  EXPECT_NE(again.status, 0);
  EXPECT_FALSE(again.stderrText.empty());
}

TEST_F(OrvikCli, WrongTokenClosesTheConnection) {
  ASSERT_EQ(install(tokenFile()).status, 0);
  // Same length as the real token and different in the last character alone, so comparing just a
  // prefix or the length would not refuse it.
  const std::string wrong = token_.substr(0, token_.size() - 1) + "X";
  // In order: wrong last character, a 20-character prefix, the token without a command, a command
  // without a token, two spaces where one belongs, and a 5000-byte line without any space.
  for (const auto& line : {wrong + " ping", token_.substr(0, 20) + " ping", token_,
                           std::string("ping"), token_ + "  ping", std::string(5000, 'a')}) {
    // Cut to 60 characters so that a failure does not print the 5000-byte line.
    SCOPED_TRACE(line.substr(0, 60));
    EXPECT_EQ(request(port_, line), std::nullopt);
  }
  // A refused request does not leave the connection usable.
  const int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(talk(fd, wrong + " ping"), std::nullopt);
  ::close(fd);

  // The exit command with another valid token is refused and the helper keeps running.
  const auto otherToken = dir_ / "other-token";
  // Long enough and with mode 0600, so the file itself gives no reason to refuse; the token simply
  // is not the one the running helper was installed with.
  writeToken(otherToken, std::string(43, 'z'), 0600);
  const auto refused = exitHelper(otherToken);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.stderrText.find("refused"), std::string::npos) << refused.stderrText;
  EXPECT_EQ(request(port_, token_ + " ping"), "OK pong 1");
}

// Any local process may connect: a flood of refused requests costs a few log lines, not disk.
TEST_F(OrvikCli, AFloodOfRefusedRequestsLeavesASmallLog) {
  ASSERT_EQ(install(tokenFile()).status, 0);
  const std::string wrong = token_.substr(0, token_.size() - 1) + "X";
  constexpr int kRefused = 3000;
  // Stops at the first failure, because the total checked below counts on exactly kRefused
  // refusals.
  for (int i = 0; i < kRefused; ++i) ASSERT_EQ(request(port_, wrong + " ping"), std::nullopt) << i;
  EXPECT_EQ(request(port_, token_ + " ping"), "OK pong 1");
  // Stopping writes out the count of what was held back.
  ASSERT_EQ(exitHelper(tokenFile()).status, 0);
  // The log is read after the helper has stopped listening, since the held-back count is written
  // while it stops.
  ASSERT_TRUE(waitPortClosed());

  std::ifstream in(dir_ / "OrvikCli.log");
  int written = 0;
  long suppressed = 0;
  bool stopping = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("refused a request without a valid token") != std::string::npos) ++written;
    const auto at = line.find(" suppressed ");
    if (at != std::string::npos) {
      // 12 is the length of " suppressed " with both spaces, so strtol starts at the number: "
      // suppressed 2950 similar lines" adds 2950. Several such lines add up.
      suppressed += std::strtol(line.c_str() + at + 12, nullptr, 10);
      EXPECT_NE(line.find(" similar lines"), std::string::npos) << line;
    }
    if (line.find("stopping: exit requested") != std::string::npos) stopping = true;
  }
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 100);
  // Each refusal is either written or counted, none lost or counted twice: 50 written lines would
  // need 2950 suppressed.
  EXPECT_EQ(written + suppressed, kRefused);
  EXPECT_TRUE(stopping);
  // The refusal text alone is 39 characters, so 3000 written lines would take at least 117,000
  // bytes, well over this limit of 65,536.
  EXPECT_LT(fs::file_size(dir_ / "OrvikCli.log"), 64u * 1024);
}

TEST_F(OrvikCli, RefusesUnsafeOrShortTokenFiles) {
  const auto file = dir_ / "candidate";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* message;
  };
  // Each case breaks one rule, so the message shows which check refused it. The 31-character file
  // is 34 bytes long with its spaces and newline, so it is refused only if the surrounding
  // whitespace is not counted.
  const std::vector<Case> cases = {
      {"readable by others", [&] { writeToken(file, token_, 0644); }, "accessible to other users"},
      {"readable by the group", [&] { writeToken(file, token_, 0640); },
       "accessible to other users"},
      {"31 characters", [&] { writeToken(file, "  " + std::string(31, 'k') + "\n", 0600); },
       "shorter than 32"},
      {"a directory", [&] { fs::create_directory(file); }, "not a regular file"},
      {"a FIFO", [&] { ::mkfifo(file.c_str(), 0600); }, "not a regular file"},
      {"a link to a good file", [&] { fs::create_symlink(tokenFile(), file); }, "cannot open"},
      {"another user's file",
       [&] {
         writeToken(file, token_, 0600);
         // chown comes after writeToken and leaves the mode at 0600, so the owner is the one thing
         // wrong with the file.
         ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
       },
       "belongs to another user"},
      {"missing", [] {}, "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path, so the previous file, directory, FIFO or link must go first. The
    // "missing" case relies on this alone.
    fs::remove_all(file);
    c.make();
    const auto r = install(file);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.stderrText.find(c.message), std::string::npos) << r.stderrText;
    // The refusal must leave no daemon listening.
    EXPECT_FALSE(portOpen(port_));
  }
  // 32 characters are enough.
  fs::remove_all(file);
  // The exact lower limit, one character more than the refused case above.
  writeToken(file, std::string(32, 'k'), 0600);
  EXPECT_EQ(install(file).status, 0);
  EXPECT_EQ(request(port_, std::string(32, 'k') + " ping"), "OK pong 1");
}

// pkexec sets PKEXEC_UID to the uid of the user who called it. The file belongs to 65534, so a
// start for 1000 is refused and a start for 65534 is accepted.
TEST_F(OrvikCli, AcceptsTheFileOfTheUserWhoAskedForTheStart) {
  ASSERT_EQ(::chown(tokenFile().c_str(), kNobody, kNobody), 0);
  const auto otherUser = install(tokenFile(), {"PKEXEC_UID=1000"});
  EXPECT_NE(otherUser.status, 0);
  EXPECT_NE(otherUser.stderrText.find("the token file belongs to another user"), std::string::npos)
      << otherUser.stderrText;
  // Their working directory too.
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  const auto r = install(tokenFile(), {"PKEXEC_UID=65534"});
  ASSERT_EQ(r.status, 0) << r.stderrText;
  EXPECT_EQ(request(port_, token_ + " ping"), "OK pong 1");
}

// Root writes its log and pid file in the working directory: never through a link, never in
// someone else's directory, and the refusal comes before anything is written anywhere.
TEST_F(OrvikCli, RefusesALinkedOrForeignWorkingDirectory) {
  // Builds real/sub, link pointing to real, foreign owned by kNobody, and linked-in/foreign
  // pointing to foreign. Every case below picks its path from this tree or from a name missing in
  // it.
  const auto real = dir_ / "real";
  fs::create_directories(real / "sub");
  fs::create_symlink(real, dir_ / "link");
  const auto foreign = dir_ / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
  fs::create_directory(dir_ / "linked-in");
  fs::create_directory_symlink(foreign, dir_ / "linked-in" / "foreign");
  struct Case {
    const char* name;
    fs::path directory;
    fs::path target;  // where the writes would have gone
    const char* message;
  };
  // The trailing slash has its own case because "link/" resolves to the target, so a plain lstat
  // of that path would report a directory and not a link.
  const Case cases[] = {
      {"the directory is a link", dir_ / "link", real, "link is a symbolic link"},
      {"a link on the way", dir_ / "link" / "sub", real / "sub", "link is a symbolic link"},
      {"a trailing slash", dir_.string() + "/link/", real, "link is a symbolic link"},
      {"another user's directory", foreign, foreign, "belongs to another user"},
      {"a link to another user's directory", dir_ / "linked-in" / "foreign", foreign,
       "is a symbolic link"},
      {"a file", tokenFile(), dir_, "Not a directory"},
      {"missing", dir_ / "missing", dir_, "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls runHelper directly because args() puts dir_ after -D.
    const auto r = runHelper({"-D", c.directory.string(), "tunnel", "install", "--auth-token-file",
                              tokenFile().string()},
                             std::nullopt, {portEnv_});
    // Exactly 1, which rules out a killed helper (-1) and a failed exec (98).
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.stderrText.find("refusing the working directory"), std::string::npos)
        << r.stderrText;
    EXPECT_NE(r.stderrText.find(c.message), std::string::npos) << r.stderrText;
    EXPECT_EQ(std::count(r.stderrText.begin(), r.stderrText.end(), '\n'), 1) << r.stderrText;
    EXPECT_FALSE(portOpen(port_));
    // Looks both where a followed link would have led and in the test's own directory.
    for (const auto& where : {c.target, dir_}) {
      EXPECT_FALSE(fs::exists(where / "OrvikCli.log")) << where;
      EXPECT_FALSE(fs::exists(where / "OrvikCli.pid")) << where;
    }
  }
  // The same directory by its own path is fine: root's, no link on the way.
  const auto r = runHelper(
      {"-D", real.string(), "tunnel", "install", "--auth-token-file", tokenFile().string()},
      std::nullopt, {portEnv_});
  ASSERT_EQ(r.status, 0) << r.stderrText;
  std::ifstream pidFile(real / "OrvikCli.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pidFile >> pid);
  // Recorded by hand: currentPid reads the pid file in dir_, while this daemon wrote its own in
  // real, so TearDown would otherwise not find it.
  seenPids_.push_back(pid);
  EXPECT_TRUE(fs::exists(real / "OrvikCli.log"));
}

TEST_F(OrvikCli, ReportsAnOccupiedPort) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The port must be taken before install runs, and holder stays open until the helper has given
  // up.
  ASSERT_EQ(::listen(holder, 1), 0);
  const auto r = install(tokenFile());
  ::close(holder);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.stderrText.find("cannot listen"), std::string::npos) << r.stderrText;
  // A failed start must not leave a pid file that names no running helper.
  EXPECT_FALSE(fs::exists(dir_ / "OrvikCli.pid"));
}

TEST_F(OrvikCli, RefusesToInstallWithoutRoot) {
  ::chmod(dir_.c_str(), 0755);
  // mkdtemp made the directory 0700, so it is opened up first to let kNobody enter. The token file
  // stays root's with mode 0600, yet the message must be about root rights.
  const auto r = runHelper(args("install", tokenFile()), kNobody, {portEnv_});
  // Status 1 is the helper's own refusal; 99 would mean the switch to kNobody had failed.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.stderrText.find("needs root rights"), std::string::npos) << r.stderrText;
  EXPECT_FALSE(portOpen(port_));
}

}  // namespace
