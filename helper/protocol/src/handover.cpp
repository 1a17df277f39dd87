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

// More descriptors than this in one message are never sent, and never kept when received.
constexpr std::size_t kMaxDescriptors = 4;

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

bool sendWithDescriptors(int socket, std::string_view text, std::span<const int> fds) {
  if (fds.empty() || fds.size() > kMaxDescriptors) return false;
  iovec iov{const_cast<char*>(text.data()), text.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  ssize_t n;
  do {
    n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

bool sendWithDescriptor(int socket, std::string_view text, int fd) {
  return sendWithDescriptors(socket, text, std::span<const int>(&fd, 1));
}

Received receiveWithDescriptor(int socket, Clock::time_point deadline, std::size_t maxBytes) {
  Received got;
  while (!got.complete && got.line.size() < maxBytes) {
    char buffer[kMaxLineBytes];
    // Room for more than are kept, so that extra ones arrive and can be closed here; any beyond
    // the room the kernel closes itself.
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
    iovec iov{buffer, std::min(sizeof buffer, maxBytes - got.line.size())};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR ||
                  ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReadable(socket, deadline)))) {
      continue;
    }
    if (n <= 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received = -1;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (got.fd < 0) {
          got.fd = received;
        } else if (got.extraFd < 0) {
          got.extraFd = received;
        } else {
          ::close(received);  // the tunnel and the protect channel are all there is
        }
      }
    }
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const auto end = chunk.find('\n');
    got.line.append(chunk.substr(0, end));
    got.complete = end != std::string_view::npos;
  }
  return got;
}

bool protectSocket(int channel, int socketFd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // An answer that came after an earlier request gave up would be taken for this one's.
  char stale;
  while (::recv(channel, &stale, 1, MSG_DONTWAIT) == 1) {
  }
  if (!sendWithDescriptor(channel, std::string_view(&kProtectRequest, 1), socketFd)) return false;
  for (;;) {
    char answer = 0;
    const ssize_t n = ::recv(channel, &answer, 1, MSG_DONTWAIT);
    if (n == 1) return answer == kProtected;
    if (n == 0) return false;  // the helper closed the channel
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !waitReadable(channel, deadline)) {
      return false;
    }
  }
}

}  // namespace orvik::proto::handover
