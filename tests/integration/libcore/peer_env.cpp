/*
 * Provides the loopback surroundings for tests that drive a proxy. fetchThrough sends one request
 * through it by SOCKS5, CONNECT or plain proxy HTTP, and HttpTarget::serve answers at the far side
 * with a body the caller can recompute from pattern. UdpAssociationClient and UdpEcho form the
 * same kind of pair for datagrams. Reads on the client side have time limits, so a silent peer
 * becomes an error or an empty reply. PostCollector is shared by the process, and its mutex guards
 * the stored messages.
 */
#include "peer_env.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace velmora::test {
namespace {

// The limit is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of
// zero would switch the time-out off, so callers must pass a positive one.
void setTimeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  tv.tv_usec = (limit.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take just part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error return; SIGPIPE would otherwise end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// n is the wanted total length of out, not the number of further bytes: fetchThrough asks for 2
// and then 12 on the same string, which reads 10 more.
bool recvExact(int fd, std::string& out, size_t n) {
  while (out.size() < n) {
    char buf[512];
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

// Reads until the peer closes or the time limit; false on time-out.
bool recvAll(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[16384];
  for (;;) {
    // The socket time-out restarts with each recv, so a peer that trickles bytes could hold the
    // loop open; this check bounds the whole read.
    if (std::chrono::steady_clock::now() > deadline) return false;
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got == 0) return true;
    if (got < 0) return false;
    out.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

std::string render(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values) {
    std::string key = "${" + name + "}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      text.replace(at, key.size(), value);
      // Steps over the inserted value. Without this, a value containing its own placeholder would
      // be replaced forever.
      at += value.size();
    }
  }
  return text;
}

TestCa TestCa::create(const std::string& dir) {
  TestCa ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::string ext = dir + "/server.ext";
  writeFile(ext,
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:node.test,IP:127.0.0.1\n");
  std::string q = " >/dev/null 2>&1";
  std::vector<std::string> steps = {
      "openssl ecparam -name prime256v1 -genkey -noout -out " + dir + "/ca.key",
      "openssl req -x509 -new -key " + dir + "/ca.key -sha256 -days 2 -subj /CN=CoreTestCA " +
          "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign " +
          "-out " + ca.caFile,
      "openssl ecparam -name prime256v1 -genkey -noout -out " + ca.keyFile,
      "openssl req -new -key " + ca.keyFile + " -subj /CN=node.test -out " + dir + "/server.csr",
      "openssl x509 -req -in " + dir + "/server.csr -CA " + ca.caFile + " -CAkey " + dir +
          "/ca.key -CAcreateserial -days 2 -sha256 -extfile " + ext + " -out " + ca.certFile};
  for (const auto& step : steps) {
    if (std::system((step + q).c_str()) != 0) throw std::runtime_error("openssl: " + step);
  }
  return ca;
}

std::string HttpTarget::pattern(size_t n) {
  std::string s(n, '\0');
  // The bytes run 7, 38, 69 and so on, wrapping at 256: byte 9 is 286 & 0xFF = 30. The sequence
  // repeats after 256 bytes, so a shift by less than that shows in a comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

void HttpTarget::serve(int fd) {
  setTimeout(fd, std::chrono::milliseconds(5000));
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  ++requests_;
  std::string path;
  if (head.rfind("GET ", 0) == 0) path = head.substr(4, head.find(' ', 4) - 4);
  std::string answer;
  if (path == "/generate_204") {
    answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
  } else if (path.rfind("/bytes/", 0) == 0) {
    size_t n = std::strtoul(path.c_str() + 7, nullptr, 10);
    answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) +
             "\r\nConnection: close\r\n\r\n" + pattern(n);
  } else {
    answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  sendAll(fd, answer);
  ::shutdown(fd, SHUT_WR);
  // Drains what the client still sends until it closes or the time-out passes. Closing with unread
  // input could reset the connection and lose the end of the answer.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

Exchange fetchThrough(ProxyMode mode, uint16_t proxyPort, uint16_t targetPort,
                      const std::string& path, std::chrono::milliseconds limit) {
  Exchange ex;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = connectLoopback(proxyPort);
  if (fd < 0) {
    ex.error = "proxy port refused";
    return ex;
  }
  setTimeout(fd, limit);
  std::string authority = "127.0.0.1:" + std::to_string(targetPort);
  std::string request;
  std::string reply;
  if (mode == ProxyMode::Socks5) {
    // The explicit lengths keep the zero bytes, at which a plain C string would end. The port
    // follows high byte first, so 8080 adds 0x1F and 0x90.
    std::string greeting("\x05\x01\x00", 3);
    std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    connect.push_back(static_cast<char>(targetPort >> 8));
    connect.push_back(static_cast<char>(targetPort & 0xFF));
    if (!sendAll(fd, greeting) || !recvExact(fd, reply, 2) || reply != std::string("\x05\x00", 2) ||
        !sendAll(fd, connect) || !recvExact(fd, reply, 12)) {
      ex.error = "socks handshake failed";
      ::close(fd);
      return ex;
    }
    // reply holds the 2-byte method answer followed by the 10-byte connect answer, so index 3 is
    // the second answer's result code, 0 for success.
    ex.connected = reply[3] == 0;
    if (!ex.connected) {
      ex.error = "socks reply " + std::to_string(static_cast<int>(reply[3]));
      ::close(fd);
      return ex;
    }
    request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  } else if (mode == ProxyMode::HttpConnect) {
    std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    if (!sendAll(fd, connect)) {
      ::close(fd);
      ex.error = "send failed";
      return ex;
    }
    while (reply.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd, &c, 1, 0) != 1) break;
      reply.push_back(c);
    }
    ex.connected = reply.rfind("HTTP/1.1 200", 0) == 0;
    if (!ex.connected) {
      ex.error = "CONNECT answered: " + reply.substr(0, reply.find("\r\n"));
      ::close(fd);
      return ex;
    }
    request = "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
  } else {
    ex.connected = true;
    request = "GET http://" + authority + path + " HTTP/1.1\r\nHost: " + authority +
              "\r\nProxy-Connection: keep-alive\r\n\r\n";
  }
  if (!sendAll(fd, request)) {
    ex.error = "send failed";
    ::close(fd);
    return ex;
  }
  ex.bytesSent = request.size();
  std::string answer;
  // The end of the stream marks the end of the answer. Content-Length is not compared, so a body
  // cut short by an orderly close leaves error empty and the caller has to check it.
  bool complete = recvAll(fd, answer, deadline);
  ::close(fd);
  ex.bytesReceived = answer.size();
  if (!complete) ex.error = "no complete answer";
  if (answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12) {
    ex.status = std::atoi(answer.substr(9, 3).c_str());
    auto bodyAt = answer.find("\r\n\r\n");
    if (bodyAt != std::string::npos) ex.body = answer.substr(bodyAt + 4);
  }
  return ex;
}

namespace {

int udpSocket() { return boundLoopback(SOCK_DGRAM); }

}  // namespace

// Initialising port_ from fd_ requires fd_ to be declared first. The thread gets its own copy of
// the descriptor and does not touch the object.
UdpEcho::UdpEcho() : fd_(udpSocket()), port_(localPort(fd_)) {
  worker_ = std::thread([fd = fd_] {
    char buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // Receives 5 bytes into the buffer to leave room for the prefix: "hi" goes back as the 7
      // bytes "echo:hi".
      ssize_t n =
          ::recvfrom(fd, buf + 5, sizeof buf - 5, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (n == 4 && std::memcmp(buf + 5, "stop", 4) == 0) return;
      std::memcpy(buf, "echo:", 5);
      ::sendto(fd, buf, static_cast<size_t>(n) + 5, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

// Wakes the worker with a "stop" datagram, since closing a descriptor does not reliably end a
// blocked recvfrom. fd_ is closed after the join, so its number cannot be reused while the worker
// reads from it.
UdpEcho::~UdpEcho() {
  int fd = udpSocket();
  sockaddr_in to = testkit::loopbackAddress(port_);
  ::sendto(fd, "stop", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  worker_.join();
  ::close(fd_);
}

UdpAssociationClient::UdpAssociationClient(uint16_t proxyPort) {
  // Kept open until destruction: a SOCKS5 association ends with the TCP connection that requested
  // it.
  control_ = connectLoopback(proxyPort);
  if (control_ < 0) return;
  setTimeout(control_, std::chrono::seconds(5));
  std::string reply;
  // UDP ASSOCIATE naming no address: the first datagram's sender becomes the client.
  std::string request("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13);
  if (!sendAll(control_, request) || !recvExact(control_, reply, 12) || reply[3] != 0) return;
  // After the 2-byte method answer, the relay port is at 10 and 11. The casts to uint8_t matter
  // where char is signed: 0x90 would become negative and spoil the high byte.
  relayPort_ = static_cast<uint16_t>((static_cast<uint8_t>(reply[10]) << 8) |
                                     static_cast<uint8_t>(reply[11]));
  udp_ = udpSocket();
}

UdpAssociationClient::~UdpAssociationClient() {
  for (int fd : {control_, udp_, other_}) {
    if (fd >= 0) ::close(fd);
  }
}

int UdpAssociationClient::otherSocket() {
  if (other_ < 0) other_ = udpSocket();
  return other_;
}

void UdpAssociationClient::send(uint16_t targetPort, const std::string& payload, int fromFd) {
  std::string packet("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  packet.push_back(static_cast<char>(targetPort >> 8));
  packet.push_back(static_cast<char>(targetPort & 0xFF));
  packet += payload;
  sockaddr_in relay = testkit::loopbackAddress(relayPort_);
  ::sendto(fromFd >= 0 ? fromFd : udp_, packet.data(), packet.size(), 0,
           reinterpret_cast<sockaddr*>(&relay), sizeof relay);
}

UdpAssociationClient::Reply UdpAssociationClient::exchange(uint16_t targetPort,
                                                           const std::string& payload,
                                                           std::chrono::milliseconds limit,
                                                           int fromFd) {
  Reply r;
  int fd = fromFd >= 0 ? fromFd : udp_;
  send(targetPort, payload, fd);
  // Datagrams from other sources are passed over: a port another test datagram was sent to may
  // belong to a peer's own socket, which then answers.
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The time left is worked out anew on each pass, so skipped datagrams do not extend the limit.
    // Zero must not reach setTimeout, where it would mean waiting without end.
    if (left.count() <= 0) return r;
    setTimeout(fd, left);
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return r;
    if (n < 10 || buf[3] != 1) continue;  // every reply here comes from an IPv4 address
    r.fromPort =
        static_cast<uint16_t>((static_cast<uint8_t>(buf[8]) << 8) | static_cast<uint8_t>(buf[9]));
    if (r.fromPort != targetPort) continue;
    r.payload.assign(buf + 10, static_cast<size_t>(n - 10));
    return r;
  }
}

PostCollector& PostCollector::instance() {
  static PostCollector c;
  return c;
}

bool PostCollector::post(void*, int64_t port, const char* text) {
  auto& self = instance();
  {
    std::lock_guard lock(self.mutex_);
    self.messages_[port].emplace_back(text);
  }
  self.changed_.notify_all();
  return true;
}

std::vector<std::string> PostCollector::messages(int64_t port) {
  std::lock_guard lock(mutex_);
  return messages_[port];
}

void PostCollector::clear(int64_t port) {
  std::lock_guard lock(mutex_);
  messages_[port].clear();
}

bool PostCollector::waitFor(int64_t port,
                            const std::function<bool(const std::vector<std::string>&)>& pred,
                            std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // pred is tested before the first wait, so messages that came earlier count; call clear first to
  // look for new ones. It runs with the mutex held and must not call messages, clear or post.
  return changed_.wait_for(lock, limit, [&] { return pred(messages_[port]); });
}

}  // namespace velmora::test
