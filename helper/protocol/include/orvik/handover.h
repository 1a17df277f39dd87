// The TUN descriptor's handover on the helper's abstract Unix socket: one short line with the
// descriptor attached (SCM_RIGHTS), then `close` / `OK closed` when the client is done.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvik::proto::handover {

inline constexpr char kTunLine[] = "OK tun";
inline constexpr char kCloseLine[] = "close";
inline constexpr char kClosedLine[] = "OK closed";
// The helper's one unasked line: `uplink <dev4> <dev6>` when the way out moved ("-" for none);
// the core binds its node connections to the new devices.
inline constexpr char kUplinkWord[] = "uplink";
// The mark the helper sets on a socket the core asks it to protect: the firewall lets marked
// sockets out of the uplink (the core's direct connections). Only root can set a mark.
inline constexpr std::uint32_t kBypassMark = 0x564d4b00;
// The protect channel: a SOCK_SEQPACKET socket whose other end the helper keeps; it comes as the
// second descriptor of the "OK tun" message. A request is the one byte kProtectRequest with the
// socket to mark attached; the answer is one byte, kProtected or kRefused.
inline constexpr char kProtectRequest = 'p';
inline constexpr char kProtected = 'y';
inline constexpr char kRefused = 'n';
// Every handover line is short; more than this without a line end is not one.
inline constexpr std::size_t kMaxLineBytes = 64;

// Sends `text` in one message with `fd` attached. True when all of it went; a peer that is gone
// is a false, never a SIGPIPE.
bool sendWithDescriptor(int socket, std::string_view text, int fd);
// The same with several descriptors (at most 4) in one message.
bool sendWithDescriptors(int socket, std::string_view text, std::span<const int> fds);

struct Received {
  std::string line;       // without its line end
  bool complete = false;  // a line end came
  int fd = -1;            // the caller's to close; -1 when none came
  int extraFd = -1;       // the second descriptor (the protect channel), also the caller's
};

// Reads up to one line (at most `maxBytes`) from a stream socket, keeping the first two
// descriptors that come with it (close-on-exec) and closing any other at once. A non-blocking
// socket is waited on until `deadline`; the reading stops at end of stream, an error or the
// deadline.
Received receiveWithDescriptor(int socket, std::chrono::steady_clock::time_point deadline,
                               std::size_t maxBytes = kMaxLineBytes);

// Client side of the protect channel: asks the helper to mark `socketFd`; true once it answered
// kProtected within `limit`.
bool protectSocket(int channel, int socketFd, std::chrono::milliseconds limit);

}  // namespace orvik::proto::handover
