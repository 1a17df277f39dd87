// The control port under load from other local users: a real helper, a second user's flood of
// connections, and the served user's requests, each side in a process of its own uid.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "orvikcli_kit.h"

namespace {

using namespace orvik_test;

constexpr uid_t kOwner = 4242;  // the user the helper is started for

bool becomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Runs `work` in a child process with `uid`'s rights and returns what it wrote.
std::string runAs(uid_t uid, const std::function<std::string()>& work) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const std::string text = becomeUser(uid) ? work() : "setuid failed";
    [[maybe_unused]] auto w = ::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// Another user keeps `count` connections open to the port, opening a new one for each that is
// closed, until killed. Returns once the first `count` are open (or tried).
pid_t startFlood(uid_t uid, unsigned short port, int count) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (!becomeUser(uid)) ::_exit(2);
    std::vector<pollfd> fds;
    for (int i = 0; i < count; ++i) fds.push_back({connectTo(port), POLLIN, 0});
    const char one = 1;
    [[maybe_unused]] auto w = ::write(ready[1], &one, 1);
    ::close(ready[1]);
    while (true) {
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      for (auto& p : fds) {
        if (p.fd >= 0 && p.revents == 0) continue;
        if (p.fd >= 0) ::close(p.fd);
        p.fd = connectTo(port);
        p.revents = 0;
      }
    }
  }
  ::close(ready[1]);
  char byte = 0;
  [[maybe_unused]] auto r = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  return pid;
}

class ControlPort : public OrvikCli {
 protected:
  void TearDown() override {
    if (flood_ > 0) {
      ::kill(flood_, SIGKILL);
      ::waitpid(flood_, nullptr, 0);
    }
    OrvikCli::TearDown();
  }

  // The working directory and the token file are the served user's, as the client leaves them.
  void startForOwner() {
    ASSERT_EQ(::chown(dir_.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chown(tokenFile().c_str(), kOwner, kOwner), 0);
    const auto r = install(tokenFile(), {"PKEXEC_UID=" + std::to_string(kOwner)});
    ASSERT_EQ(r.status, 0) << r.stderrText;
  }

  std::string log() const {
    std::stringstream text;
    text << std::ifstream(dir_ / "OrvikCli.log").rdbuf();
    return text.str();
  }

  pid_t flood_ = -1;
};

TEST_F(ControlPort, AnotherUsersFloodDoesNotLockTheOwnerOut) {
  ASSERT_NO_FATAL_FAILURE(startForOwner());
  flood_ = startFlood(kNobody, port_, 200);
  ASSERT_GT(flood_, 0);

  // Each request on a connection of its own, as the client's probes and requests come. None
  // waits for a dropped connection attempt to be sent again (1 s): the flood never fills the
  // queue of connections waiting to be accepted.
  const auto answers = runAs(kOwner, [&] {
    std::string all;
    auto slowest = std::chrono::steady_clock::duration::zero();
    const auto timed = [&](const std::string& line) {
      const auto start = std::chrono::steady_clock::now();
      all += request(port_, token_ + line).value_or("-") + "\n";
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    };
    for (int i = 0; i < 20; ++i) timed(" ping");
    timed(" tun.status");
    return all + (slowest < 800ms ? "in time" : "slow");
  });
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "OK pong 1\n";
  EXPECT_EQ(answers.substr(0, expected.size()), expected);
  EXPECT_NE(answers.find("OK state=idle", expected.size()), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("in time")) << answers;

  // Root is served too, beside the owner.
  EXPECT_EQ(request(port_, token_ + " ping"), "OK pong 1");

  // The real exit command, run by the owner, while the flood goes on.
  const auto stopped = runHelper(args("exit", tokenFile()), kOwner, {portEnv_});
  EXPECT_EQ(stopped.status, 0) << stopped.stderrText;
  EXPECT_TRUE(waitPortClosed());
  ::kill(flood_, SIGKILL);
  ::waitpid(flood_, nullptr, 0);
  flood_ = -1;

  // Refused at once and logged at the refusal rate, the rest counted.
  const auto text = log();
  int written = 0;
  long suppressed = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("refused a connection from uid 65534") != std::string::npos) ++written;
    const auto at = line.find(" suppressed ");
    if (at != std::string::npos) suppressed += std::strtol(line.c_str() + at + 12, nullptr, 10);
  }
  EXPECT_GT(written, 0) << text;
  EXPECT_LE(written, 10) << text;
  EXPECT_GE(written + suppressed, 200) << text;
  EXPECT_EQ(text.find("too many open"), std::string::npos) << text;
}

// A slot is the served user's or root's only while it is used: each has a share of its own,
// and a connection that sends no request in 2 s is closed.
TEST_F(ControlPort, LimitsEachUserAndClosesSilentConnections) {
  ASSERT_NO_FATAL_FAILURE(startForOwner());
  const auto silent = [&](int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) fds.push_back(connectTo(port_));
    return fds;
  };
  // Whether each connection is closed by the helper within `wait`.
  const auto closedWithin = [](const std::vector<int>& fds, std::chrono::milliseconds wait) {
    std::vector<bool> closed;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (const int fd : fds) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      closed.push_back(::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) == 1);
    }
    return closed;
  };

  const auto start = std::chrono::steady_clock::now();
  const auto rootFds = silent(17);
  // The 17th of root's is over its share and closed at once, the first 16 stay for now.
  const auto early = closedWithin(rootFds, 300ms);
  EXPECT_EQ(std::count(early.begin(), early.end(), true), 1);
  EXPECT_TRUE(early.back());
  // Root's full share leaves the owner's untouched.
  EXPECT_EQ(runAs(kOwner, [&] { return request(port_, token_ + " ping").value_or("-"); }),
            "OK pong 1");

  const auto late = closedWithin(rootFds, 4s);
  EXPECT_EQ(std::count(late.begin(), late.end(), true), 17);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 4s);
  for (const int fd : rootFds) ::close(fd);
  EXPECT_EQ(request(port_, token_ + " ping"), "OK pong 1");
  EXPECT_NE(log().find("closed a connection: no request in time"), std::string::npos) << log();

  // The client's probes connect and close: no slot, no line.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(portOpen(port_));
  EXPECT_EQ(request(port_, token_ + " ping"), "OK pong 1");
  EXPECT_EQ(log().find("owner is unknown"), std::string::npos) << log();
}

}  // namespace
