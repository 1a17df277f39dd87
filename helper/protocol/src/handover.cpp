/*
 * Passes one open descriptor over a Unix socket together with a line of text. The sender puts both
 * into a single message; the receiver collects bytes until a newline, the end of the stream, an
 * error, the deadline or the size limit, and keeps the first descriptor that arrives on the way.
 * What came in before a failure is still returned, so complete tells whether the line is whole.
 */
#include "orvik/handover.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvik::proto::handover {
namespace {

using Clock = std::chrono::steady_clock;

// Any event poll reports counts as readable, a hang-up or error included; the next recvmsg then
// says which it was. A signal only restarts the loop with the time left computed anew.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that the wait never ends before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // poll takes an int, so a far deadline is cut to 2^30 ms; when that runs out, r is 0 and the
    // loop waits again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// Adds no newline itself, and without one in text the receiver never sees a complete line. A
// partly sent text counts as failure and is not resumed.
bool sendWithDescriptor(int socket, std::string_view text, int fd) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the padding at the end that CMSG_SPACE reserves in the buffer.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

// The deadline is looked at only once recvmsg would block, so it holds only on a non-blocking
// socket.
Received receiveWithDescriptor(int socket, Clock::time_point deadline, std::size_t maxBytes) {
  Received got;
  while (!got.complete && got.line.size() < maxBytes) {
    char buffer[kMaxLineBytes];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    iovec iov{buffer, std::min(sizeof buffer, maxBytes - got.line.size())};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Close-on-exec is set as the descriptor arrives, leaving no moment in which a fork and exec
    // could inherit it.
    const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR ||
                  ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReadable(socket, deadline)))) {
      continue;
    }
    if (n <= 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // With a 16-byte header and 4-byte int, a cmsg_len of 24 gives (24 - 16) / 4 = 2
      // descriptors: the padding leaves room for a second one, hence the loop.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (got.fd < 0) {
          got.fd = received;
        } else {
          ::close(received);  // only the first one is the tunnel
        }
      }
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const auto end = chunk.find('\n');
    // Without a newline end is npos and the whole chunk is taken; bytes after a newline are
    // dropped.
    got.line.append(chunk.substr(0, end));
    got.complete = end != std::string_view::npos;
  }
  return got;
}

}  // namespace orvik::proto::handover
