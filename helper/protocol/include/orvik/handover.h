// The TUN descriptor's handover on the helper's abstract Unix socket: one short line with the
// descriptor attached (SCM_RIGHTS), then `close` / `OK closed` when the client is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace orvik::proto::handover {

inline constexpr char kTunLine[] = "OK tun";
inline constexpr char kCloseLine[] = "close";
inline constexpr char kClosedLine[] = "OK closed";
// Every handover line is short; more than this without a line end is not one.
inline constexpr std::size_t kMaxLineBytes = 64;

// Sends `text` in one message with `fd` attached. True when all of it went; a peer that is gone
// is a false, never a SIGPIPE.
bool sendWithDescriptor(int socket, std::string_view text, int fd);

struct Received {
  std::string line;       // without its line end
  bool complete = false;  // a line end came
  int fd = -1;            // the caller's to close; -1 when none came
};

// Reads up to one line (at most `maxBytes`) from a stream socket, keeping the first descriptor
// that comes with it (close-on-exec) and closing any other at once. A non-blocking socket is
// waited on until `deadline`; the reading stops at end of stream, an error or the deadline.
Received receiveWithDescriptor(int socket, std::chrono::steady_clock::time_point deadline,
                               std::size_t maxBytes = kMaxLineBytes);

}  // namespace orvik::proto::handover
