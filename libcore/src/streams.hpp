// Byte streams of one proxied connection. A Transport moves raw bytes (TCP or TLS); a Stream
// carries the user's plain bytes over it and owns one reusable read buffer, so relaying needs no
// allocation per packet.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "codecs.hpp"

namespace velmora::core {

using asio::awaitable;
using tcp = asio::ip::tcp;
using ByteView = std::span<const uint8_t>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual awaitable<size_t> readSome(uint8_t* buf, size_t n) = 0;  // 0 at end of stream
  virtual awaitable<void> writeAll(const uint8_t* data, size_t n) = 0;
  virtual awaitable<void> shutdownSend() = 0;
  virtual void close() noexcept = 0;
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(tcp::socket socket) : socket_(std::move(socket)) {}
  awaitable<size_t> readSome(uint8_t* buf, size_t n) override;
  awaitable<void> writeAll(const uint8_t* data, size_t n) override;
  awaitable<void> shutdownSend() override;
  void close() noexcept override;
  tcp::socket& socket() { return socket_; }

 private:
  bool tryDirect();
  tcp::socket socket_;
  unsigned direct_ = 0;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(tcp::socket socket, asio::ssl::context& ctx) : stream_(std::move(socket), ctx) {}
  // Verifies the chain against the trust store and the peer's name or address; sends SNI when
  // the name is not an address.
  awaitable<void> handshake(const std::string& verifyName);
  awaitable<size_t> readSome(uint8_t* buf, size_t n) override;
  awaitable<void> writeAll(const uint8_t* data, size_t n) override;
  awaitable<void> shutdownSend() override;
  void close() noexcept override;

 private:
  asio::ssl::stream<tcp::socket> stream_;
};

// Grown read buffers are mapped pages of their own: freeing one hands the memory straight back
// to the system instead of leaving a hole in the heap.
struct BufferRelease {
  size_t mapped = 0;  // length of the mapping, 0 for heap memory
  void operator()(uint8_t* p) const noexcept;
};

// Memory that busy streams may borrow to grow their read buffers past what their protocol
// needs. One per running core; it must outlive every buffer that borrows from it.
class BufferBudget {
 public:
  explicit BufferBudget(size_t bytes) : limit_(bytes) {}
  bool take(size_t n);
  void give(size_t n) { inUse_.fetch_sub(n, std::memory_order_relaxed); }
  size_t inUse() const { return inUse_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> inUse_{0};
};

// How a read buffer may size itself. base is allocated on first use. A buffer that an
// incomplete frame fills grows to frame, the largest frame of its protocol, whatever the budget
// says: refusing that would stall the stream. A buffer that a read fills completely may grow to
// boosted while the budget allows, so a few busy streams get large reads (fewer system calls)
// while memory stays bounded however many streams are open.
struct BufferSizes {
  size_t base = 16 * 1024;
  size_t frame = 0;    // 0: no framing, any amount of data can be handed on
  size_t boosted = 0;  // 0: never boosted
  BufferBudget* budget = nullptr;
};

// A read buffer: [begin, end) holds unread bytes.
class ReadBuffer {
 public:
  explicit ReadBuffer(BufferSizes sizes) : sizes_(sizes), capacity_(sizes.base) {}
  ~ReadBuffer();
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  uint8_t* data() { return data_.get(); }
  size_t begin() const { return begin_; }
  size_t end() const { return end_; }
  size_t size() const { return end_ - begin_; }
  size_t capacity() const { return capacity_; }
  std::span<uint8_t> unread() { return {data_.get() + begin_, end_ - begin_}; }
  void consume(size_t n) { begin_ += n; }
  // Moves unread bytes to the front, allocating or growing as above, and returns the free tail.
  // Empty only when unread bytes fill a buffer that may not grow: a frame larger than its
  // protocol allows, which callers must treat as an error, never as the end of the stream.
  std::span<uint8_t> prepare();
  void commit(size_t n) {
    filled_ = n > 0 && end_ + n == capacity_;
    end_ += n;
  }

 private:
  void resize(size_t capacity);

  std::unique_ptr<uint8_t[], BufferRelease> data_;
  BufferSizes sizes_;
  size_t capacity_;
  size_t borrowed_ = 0;
  bool filled_ = false;
  size_t begin_ = 0;
  size_t end_ = 0;
};

class Stream {
 public:
  virtual ~Stream() = default;
  // The next plain bytes, or an empty view at the end of the stream. The view stays valid until
  // the next read.
  virtual awaitable<ByteView> read() = 0;
  virtual awaitable<void> write(const uint8_t* data, size_t n) = 0;
  // Tells the peer no more data follows (half close where the protocol allows it).
  virtual awaitable<void> finish() = 0;
  virtual void close() noexcept = 0;
};

// Writes text as it stands: HTTP heads and answers.
awaitable<void> writeText(Stream& s, std::string_view text);

// Unframed bytes over a transport; used for the local client, direct, trojan and vless.
class PlainStream : public Stream {
 public:
  PlainStream(std::unique_ptr<Transport> transport, BufferSizes sizes)
      : transport_(std::move(transport)), buffer_(sizes) {}
  awaitable<ByteView> read() override;
  awaitable<void> write(const uint8_t* data, size_t n) override;
  awaitable<void> finish() override;
  void close() noexcept override { transport_->close(); }

  // For request parsing: read more into the buffer (false at end of stream or when full), look
  // at what is buffered, and drop what was parsed.
  awaitable<bool> fill();
  std::span<uint8_t> buffered() { return buffer_.unread(); }
  void consume(size_t n) { buffer_.consume(n); }
  Transport& transport() { return *transport_; }

 protected:
  std::unique_ptr<Transport> transport_;
  ReadBuffer buffer_;
  bool finishable_ = true;
};

// vless: the request header goes out at connect; the first bytes back carry a response header.
class VlessStream final : public PlainStream {
 public:
  using PlainStream::PlainStream;
  awaitable<ByteView> read() override;

 private:
  bool headerSeen_ = false;
};

class ShadowsocksStream final : public Stream {
 public:
  ShadowsocksStream(std::unique_ptr<Transport> transport, AeadKind kind, ByteSpan masterKey,
                    BufferBudget* budget);
  awaitable<ByteView> read() override;
  awaitable<void> write(const uint8_t* data, size_t n) override;
  awaitable<void> finish() override;
  void close() noexcept override;
  // Holds the target address back so that the salt, the address and the first user bytes leave
  // in one frame and one segment. read() sends the address alone when no user bytes come within
  // kHeaderWait, for protocols where the server speaks first.
  void sendRequest(const Target& target);
  static constexpr auto kHeaderWait = std::chrono::milliseconds(50);

 private:
  awaitable<void> flushHeader();

  std::unique_ptr<Transport> transport_;
  SsEncoder encoder_;
  SsDecoder decoder_;
  ReadBuffer in_;
  std::unique_ptr<uint8_t[]> out_;
  size_t outCapacity_ = 0;
  Bytes header_;                                 // address not yet sent
  asio::steady_timer* headerTimer_ = nullptr;    // read() waiting for the first write
  bool headerSending_ = false;                   // read() is sending the address alone
  asio::steady_timer* writerWaiting_ = nullptr;  // write() waiting for that to finish
};

class VmessStream final : public Stream {
 public:
  VmessStream(std::unique_ptr<Transport> transport, const std::array<uint8_t, 16>& cmdKey,
              BufferBudget* budget);
  // datagrams: the UDP command; each write is then one datagram (at most one chunk) and each
  // read returns one.
  awaitable<void> sendRequest(const Target& target, bool datagrams = false);
  awaitable<ByteView> read() override;
  awaitable<void> write(const uint8_t* data, size_t n) override;
  awaitable<void> finish() override;
  void close() noexcept override { transport_->close(); }

 private:
  std::unique_ptr<Transport> transport_;
  std::array<uint8_t, 16> cmdKey_;
  VmessRequestParams params_;
  VmessChunkEncoder encoder_;
  VmessResponseDecoder decoder_;
  ReadBuffer in_;
  std::unique_ptr<uint8_t[]> out_;
  size_t outCapacity_ = 0;
  bool ended_ = false;
  bool datagrams_ = false;
};

constexpr size_t kClientBufferSize = 16 * 1024;
// Remote reads start small (most connections move little) and a busy download grows to read,
// and so write to its client, up to 256 KiB at a time: a shadowsocks server's 2 KiB frames
// otherwise cost a read, a write and a wakeup of the local reader per few frames. The growth
// budget lets about four streams grow at once.
constexpr size_t kRemoteBufferSize = 16 * 1024;
constexpr size_t kRemoteBufferMax = 256 * 1024;
constexpr size_t kGrowthBudget = 1024 * 1024;
inline BufferSizes remoteSizes(BufferBudget* budget, size_t frame = 0) {
  return {kRemoteBufferSize, frame, kRemoteBufferMax, budget};
}

// Closes something when a time limit passes, unless cancelled first (destruction cancels).
class Deadline {
 public:
  Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
           std::function<void()> onExpiry);
  ~Deadline();
  bool expired() const { return *expired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
};

}  // namespace velmora::core
