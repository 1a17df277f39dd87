// Parsers of what a local client sends to the mixed port: the SOCKS5 greeting and request, and an
// HTTP proxy request head. They work on whatever bytes have arrived so far and never read past
// the given span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "address.hpp"

namespace velmora::core {

enum class ParseStatus { Incomplete, Invalid, Done };

struct SocksGreeting {
  ParseStatus status = ParseStatus::Incomplete;
  size_t consumed = 0;
  bool noAuthOffered = false;
};
SocksGreeting parseSocksGreeting(std::span<const uint8_t> data);

enum class SocksCommand : uint8_t { Connect = 1, Bind = 2, UdpAssociate = 3 };

// The REP field of a SOCKS5 reply.
enum class SocksReply : uint8_t {
  Succeeded = 0,
  GeneralFailure = 1,
  NotAllowedByRuleset = 2,
  NetworkUnreachable = 3,
  HostUnreachable = 4,
  ConnectionRefused = 5,
  TtlExpired = 6,
  CommandNotSupported = 7,
  AddressTypeNotSupported = 8,
};

struct SocksRequest {
  ParseStatus status = ParseStatus::Incomplete;
  size_t consumed = 0;
  uint8_t command = 0;
  Target target;
  SocksReply replyCode = SocksReply::Succeeded;  // the reply to send when Invalid
};
SocksRequest parseSocksRequest(std::span<const uint8_t> data);

// SOCKS5 UDP datagram header: RSV(2) FRAG(1) ATYP ADDR PORT.
struct SocksUdpHeader {
  ParseStatus status = ParseStatus::Invalid;
  size_t headerSize = 0;
  Target target;
};
SocksUdpHeader parseSocksUdpHeader(std::span<const uint8_t> data);

// A reply to a request: version 5, the code, and an IPv4 bound address.
std::array<uint8_t, 10> socksReply(SocksReply code, const asio::ip::address_v4& bound = {},
                                   uint16_t port = 0);

constexpr size_t kMaxHttpHead = 16 * 1024;

struct HttpRequest {
  ParseStatus status = ParseStatus::Incomplete;
  size_t consumed = 0;  // length of the head including the blank line
  bool isConnect = false;
  Target target;
  // For plain proxying: the head to send to the origin (origin-form target, no proxy headers,
  // "Connection: close").
  std::string forwardHead;
  int errorStatus = 400;  // HTTP status to answer with when Invalid
};
HttpRequest parseHttpRequest(std::span<const uint8_t> data);

}  // namespace velmora::core
