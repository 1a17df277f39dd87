// A core running in-process on its own I/O thread with a log sink, and the blocking socket
// helpers the tests drive its mixed port with.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core.hpp"
#include "loopback_kit.h"

namespace velmora::core {

// Echoes every byte back on each accepted connection until the peer closes.
class EchoServer {
 public:
  uint16_t port() const { return server_.port(); }

 private:
  testkit::ConnectionServer server_{[](int fd) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0 || ::write(fd, buf, static_cast<size_t>(n)) != n) break;
    }
  }};
};

class LogLines {
 public:
  Log log() {
    return Log(LogLevel::Debug, [this](LogLevel, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  size_t count(const std::string& part) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Reads exactly n bytes or fails; -1 on time-out or close.
inline std::string readExactly(int fd, size_t n,
                               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buf[512];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// True when the peer closes the connection within the limit.
inline bool closedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  return ::read(fd, &c, 1) <= 0;
}

inline void sendAll(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class InProcessCoreTest : public ::testing::Test {
 protected:
  void startCore(CoreLimits limits, CoreOptions options = {}) {
    options.mixedPort = 0;  // any free port
    core_ = std::make_shared<Core>(
        io_, options, std::vector<NodeConfig>{}, nullptr, nullptr, [] {}, lines_.log(), limits);
    ASSERT_EQ(onIo([this] { return core_->start(); }), "");
    port_ = core_->port();
  }
  void TearDown() override {
    if (core_)
      onIo([this] {
        core_->stop();
        return std::string();
      });
    work_.reset();
    thread_.join();
  }
  template <typename F>
  std::string onIo(F fn) {
    std::packaged_task<std::string()> task(fn);
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  // A SOCKS5 CONNECT to 127.0.0.1:target; returns the reply code, or -1 without an answer.
  int socksConnect(int fd, uint16_t target) {
    sendAll(fd, std::string("\x05\x01\x00", 3));
    if (readExactly(fd, 2) != std::string("\x05\x00", 2)) return -1;
    const char request[] = {
        5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xFF)};
    sendAll(fd, std::string(request, sizeof request));
    std::string reply = readExactly(fd, 10);
    return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1;
  }
  // A freed slot is seen once the core has noticed the close: new clients try for a second.
  // Returns the connection whose handshake answered 0, or -1.
  template <typename Handshake>
  int acceptedOnceFree(Handshake handshake) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      int fd = testkit::connectLoopback(port_);
      if (handshake(fd) == 0) return fd;
      ::close(fd);
    }
    return -1;
  }
  int udpAssociate(int fd) {
    sendAll(fd, std::string("\x05\x01\x00", 3));
    if (readExactly(fd, 2) != std::string("\x05\x00", 2)) return -1;
    sendAll(fd, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    std::string reply = readExactly(fd, 10);
    return reply.size() == 10 ? static_cast<unsigned char>(reply[1]) : -1;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  LogLines lines_;
  std::shared_ptr<Core> core_;
  uint16_t port_ = 0;
};

}  // namespace velmora::core
