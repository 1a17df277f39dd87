#pragma once

// Small pieces the process-level tests share: loopback sockets and ports, files, and a
// throw-away directory. No Qt, so the core's interop tests can use it too.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::testkit {

// 127.0.0.1:port as a socket address.
sockaddr_in loopbackAddress(uint16_t port);
// A socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port the system picks.
int boundLoopback(int type);
// A TCP socket listening on 127.0.0.1; -1 on failure.
int listenLoopback(int backlog);
uint16_t localPort(int fd);
// A TCP connection to 127.0.0.1:port; -1 when refused.
int connectLoopback(uint16_t port);
// A loopback port that was free a moment ago; throws when none can be had.
uint16_t freePort();
// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(uint16_t port, std::chrono::milliseconds limit);

// Both throw when the file cannot be read or written.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// A new directory "<TMPDIR or /tmp>/<prefix>-XXXXXX".
std::string makeTempDir(const std::string& prefix);

}  // namespace velmora::testkit
