#include "streams.hpp"

#include <sys/socket.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/mman.h>

#include <algorithm>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstring>

namespace velmora::core {
namespace {

// Grows an encoding buffer to hold n bytes. It starts at the size of the first write (usually a
// short request), so the many connections that upload little keep little memory.
uint8_t* reserveOut(std::unique_ptr<uint8_t[]>& buf, size_t& capacity, size_t n) {
  if (capacity < n) {
    capacity = std::max(n, 2 * capacity);
    buf = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  }
  return buf.get();
}

bool isEndOfStream(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

// ---- transports ----

// Reads and writes are first tried directly on the non-blocking socket; only when the socket is
// not ready (or every kFairnessRounds operations, so one busy stream cannot starve the others)
// does the operation go through the reactor. This saves an event-loop round trip and an
// epoll_wait per operation on busy streams.
constexpr unsigned kFairnessRounds = 16;

bool TcpTransport::tryDirect() {
  if (++direct_ >= kFairnessRounds) {
    direct_ = 0;
    return false;
  }
  return true;
}

// Direct calls pass MSG_DONTWAIT rather than switching the socket to non-blocking mode: that
// would cost an ioctl per socket on every connection's first exchange.
awaitable<size_t> TcpTransport::readSome(uint8_t* buf, size_t n) {
  asio::error_code ec;
  if (tryDirect()) {
    for (;;) {
      ssize_t got = ::recv(socket_.native_handle(), buf, n, MSG_DONTWAIT);
      if (got >= 0) co_return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw asio::system_error(asio::error_code(errno, asio::system_category()));
      }
      // Known empty: wait for readiness instead of async_read_some, whose first step would be
      // another read that fails the same way.
      co_await socket_.async_wait(tcp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw asio::system_error(ec);
    }
  }
  size_t got = co_await socket_.async_read_some(asio::buffer(buf, n),
                                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (isEndOfStream(ec)) co_return 0;
    throw asio::system_error(ec);
  }
  co_return got;
}

awaitable<void> TcpTransport::writeAll(const uint8_t* data, size_t n) {
  if (tryDirect()) {
    ssize_t sent;
    do {
      sent = ::send(socket_.native_handle(), data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw asio::system_error(asio::error_code(errno, asio::system_category()));
    }
    if (sent > 0) {
      data += sent;
      n -= static_cast<size_t>(sent);
    }
    if (n == 0) co_return;
  }
  co_await asio::async_write(socket_, asio::buffer(data, n), asio::use_awaitable);
}

awaitable<void> TcpTransport::shutdownSend() {
  asio::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpTransport::close() noexcept {
  asio::error_code ec;
  socket_.close(ec);
}

awaitable<void> TlsTransport::handshake(const std::string& verifyName) {
  SSL* ssl = stream_.native_handle();
  asio::error_code ec;
  asio::ip::make_address(verifyName, ec);
  if (ec && SSL_set_tlsext_host_name(ssl, verifyName.c_str()) != 1) {
    throw std::runtime_error("TLS server name rejected");
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Accepts a DNS name or an IP address.
  if (SSL_set1_host(ssl, verifyName.c_str()) != 1) throw std::runtime_error("TLS host rejected");
  stream_.set_verify_mode(asio::ssl::verify_peer);
  co_await stream_.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
}

awaitable<size_t> TlsTransport::readSome(uint8_t* buf, size_t n) {
  asio::error_code ec;
  size_t got = co_await stream_.async_read_some(asio::buffer(buf, n),
                                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (isEndOfStream(ec)) co_return 0;
    throw asio::system_error(ec);
  }
  co_return got;
}

awaitable<void> TlsTransport::writeAll(const uint8_t* data, size_t n) {
  co_await asio::async_write(stream_, asio::buffer(data, n), asio::use_awaitable);
}

awaitable<void> TlsTransport::shutdownSend() {
  // TLS has no half close that peers honour; the connection ends when the other side is done.
  co_return;
}

void TlsTransport::close() noexcept {
  asio::error_code ec;
  stream_.lowest_layer().close(ec);
}

// ---- buffers ----

bool BufferBudget::take(size_t n) {
  size_t used = inUse_.load(std::memory_order_relaxed);
  do {
    if (used + n > limit_) return false;
  } while (!inUse_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

ReadBuffer::~ReadBuffer() {
  if (borrowed_ != 0) sizes_.budget->give(borrowed_);
}

void BufferRelease::operator()(uint8_t* p) const noexcept {
  if (mapped != 0) {
    ::munmap(p, mapped);
  } else {
    delete[] p;
  }
}

void ReadBuffer::resize(size_t capacity) {
  // Large buffers get pages of their own (see BufferRelease); small ones come from the heap.
  constexpr size_t kMapFrom = 64 * 1024;
  std::unique_ptr<uint8_t[], BufferRelease> bigger;
  if (capacity >= kMapFrom) {
    void* mem =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) throw std::bad_alloc();
    bigger = {static_cast<uint8_t*>(mem), BufferRelease{capacity}};
  } else {
    bigger.reset(new uint8_t[capacity]);
  }
  if (data_) std::memcpy(bigger.get(), data_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  data_ = std::move(bigger);
  capacity_ = capacity;
}

std::span<uint8_t> ReadBuffer::prepare() {
  if (!data_) data_.reset(new uint8_t[capacity_]);
  if (filled_ && capacity_ < sizes_.boosted && sizes_.budget != nullptr) {
    // What the buffer already holds beyond its frame size was borrowed before.
    size_t owned = std::max(capacity_, sizes_.frame);
    size_t extra = sizes_.boosted > owned ? sizes_.boosted - owned : 0;
    if (extra == 0 || sizes_.budget->take(extra)) {
      resize(sizes_.boosted);
      borrowed_ += extra;
    }
  }
  filled_ = false;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && capacity_ - end_ < capacity_ / 2) {
    std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Unread bytes fill the buffer: an incomplete frame that is larger than the buffer.
  if (end_ == capacity_ && capacity_ < sizes_.frame) resize(sizes_.frame);
  return {data_.get() + end_, capacity_ - end_};
}

namespace {

// Reads more encoded bytes into a decoder's buffer; false at the end of the stream.
awaitable<bool> readFrames(Transport& transport, ReadBuffer& in) {
  auto free = in.prepare();
  if (free.empty()) throw std::runtime_error("frame larger than its protocol allows");
  size_t n = co_await transport.readSome(free.data(), free.size());
  in.commit(n);
  co_return n > 0;
}

}  // namespace

// Decodes every complete frame in the buffer and packs the payloads together at the start of the
// consumed region (each payload lies behind its own header, so the copy never overtakes unread
// input). One large write to the client instead of one per frame saves most system calls.
template <typename Next>
ByteView decodeAvailable(ReadBuffer& in, Next next, bool* ended = nullptr, bool oneFrame = false) {
  uint8_t* packed = in.data() == nullptr ? nullptr : in.data() + in.begin();
  size_t total = 0;
  for (;;) {
    auto unread = in.unread();
    if (unread.empty()) break;
    FrameStep step = next(unread.data(), unread.size());
    in.consume(step.consumed);
    if (step.result == FrameResult::Payload) {
      std::memmove(packed + total, step.payload, step.payloadSize);
      total += step.payloadSize;
      if (oneFrame) break;
      continue;
    }
    if (step.result == FrameResult::Error) throw std::runtime_error("frame rejected");
    if (step.result == FrameResult::End && ended != nullptr) *ended = true;
    break;
  }
  return {packed, total};
}

awaitable<void> writeText(Stream& s, std::string_view text) {
  co_await s.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// ---- plain streams ----

awaitable<ByteView> PlainStream::read() {
  if (buffer_.size() == 0) {
    auto free = buffer_.prepare();
    size_t n = co_await transport_->readSome(free.data(), free.size());
    buffer_.commit(n);
  }
  auto view = buffer_.unread();
  buffer_.consume(view.size());
  co_return ByteView(view.data(), view.size());
}

awaitable<bool> PlainStream::fill() {
  auto free = buffer_.prepare();
  // Full: what is being parsed is larger than any request this side accepts.
  if (free.empty()) co_return false;
  size_t n = co_await transport_->readSome(free.data(), free.size());
  buffer_.commit(n);
  co_return n > 0;
}

awaitable<void> PlainStream::write(const uint8_t* data, size_t n) {
  co_await transport_->writeAll(data, n);
}

awaitable<void> PlainStream::finish() { co_await transport_->shutdownSend(); }

awaitable<ByteView> VlessStream::read() {
  while (!headerSeen_) {
    auto parsed = parseVlessResponse(buffer_.unread());
    if (parsed.result == FrameResult::Error) throw std::runtime_error("bad vless response");
    if (parsed.result == FrameResult::Payload) {
      buffer_.consume(parsed.consumed);
      headerSeen_ = true;
      break;
    }
    if (!co_await fill()) co_return ByteView{};
  }
  co_return co_await PlainStream::read();
}

// ---- shadowsocks ----

ShadowsocksStream::ShadowsocksStream(std::unique_ptr<Transport> transport, AeadKind kind,
                                     ByteSpan masterKey, BufferBudget* budget)
    : transport_(std::move(transport)), in_(remoteSizes(budget, kSsMaxFrame)) {
  encoder_.init(kind, masterKey);
  // A server that sends our own salt back is reflecting our stream, not answering it.
  decoder_.init(kind, masterKey, encoder_.salt());
}

void ShadowsocksStream::sendRequest(const Target& target) {
  header_.clear();
  if (!appendAddress(header_, target, kSocksTypes)) throw std::invalid_argument("host name");
}

awaitable<void> ShadowsocksStream::flushHeader() {
  if (header_.empty()) co_return;
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, kHeaderWait);
    headerTimer_ = &timer;
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    headerTimer_ = nullptr;
  }
  if (header_.empty()) co_return;  // write() took it along
  Bytes frame(encoder_.bound(header_.size()));
  size_t len = encoder_.encode(header_.data(), header_.size(), frame.data());
  header_.clear();
  headerSending_ = true;
  try {
    co_await transport_->writeAll(frame.data(), len);
  } catch (...) {
    headerSending_ = false;
    if (writerWaiting_ != nullptr) writerWaiting_->cancel();
    throw;
  }
  headerSending_ = false;
  if (writerWaiting_ != nullptr) writerWaiting_->cancel();
}

awaitable<ByteView> ShadowsocksStream::read() {
  co_await flushHeader();
  for (;;) {
    ByteView packed =
        decodeAvailable(in_, [this](uint8_t* d, size_t n) { return decoder_.next(d, n); });
    if (!packed.empty()) co_return packed;
    if (!co_await readFrames(*transport_, in_)) {
      // A stream cut inside a frame lost data: that is no clean end.
      if (in_.size() != 0) throw std::runtime_error("stream ended inside a frame");
      co_return ByteView{};
    }
  }
}

awaitable<void> ShadowsocksStream::write(const uint8_t* data, size_t n) {
  constexpr size_t kPiece = kClientBufferSize;
  while (headerSending_) {
    // Frames must follow the address frame on the wire, never interleave with it.
    asio::steady_timer wait(co_await asio::this_coro::executor,
                            std::chrono::steady_clock::time_point::max());
    writerWaiting_ = &wait;
    asio::error_code ec;
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    writerWaiting_ = nullptr;
  }
  if (!header_.empty()) {
    // The address and the first bytes share one frame.
    size_t piece = n < kPiece ? n : kPiece;
    Bytes first(header_.size() + piece);
    std::memcpy(first.data(), header_.data(), header_.size());
    if (piece > 0) std::memcpy(first.data() + header_.size(), data, piece);
    header_.clear();
    if (headerTimer_ != nullptr) headerTimer_->cancel();
    uint8_t* out = reserveOut(out_, outCapacity_, encoder_.bound(first.size()));
    size_t len = encoder_.encode(first.data(), first.size(), out);
    data += piece;
    n -= piece;
    co_await transport_->writeAll(out, len);
  }
  while (n > 0) {
    size_t piece = n < kPiece ? n : kPiece;
    uint8_t* out = reserveOut(out_, outCapacity_, encoder_.bound(piece));
    size_t len = encoder_.encode(data, piece, out);
    co_await transport_->writeAll(out, len);
    data += piece;
    n -= piece;
  }
}

awaitable<void> ShadowsocksStream::finish() {
  // A client that ends without sending anything still gets its connection opened.
  if (!header_.empty()) co_await write(nullptr, 0);
  co_await transport_->shutdownSend();
}

void ShadowsocksStream::close() noexcept {
  transport_->close();
  if (headerTimer_ != nullptr) headerTimer_->cancel();
}

// ---- vmess ----

VmessStream::VmessStream(std::unique_ptr<Transport> transport,
                         const std::array<uint8_t, 16>& cmdKey, BufferBudget* budget)
    : transport_(std::move(transport)), cmdKey_(cmdKey), in_(remoteSizes(budget, kVmessMaxFrame)) {}

awaitable<void> VmessStream::sendRequest(const Target& target, bool datagrams) {
  datagrams_ = datagrams;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  params_ = VmessRequestParams::random(now);
  encoder_.init(params_.bodyKey, params_.bodyIv);
  decoder_.init(params_);
  Bytes header = vmessSealHeader(
      cmdKey_, params_,
      vmessInstruction(params_, target, datagrams ? VlessCommand::Udp : VlessCommand::Tcp));
  co_await transport_->writeAll(header.data(), header.size());
}

awaitable<ByteView> VmessStream::read() {
  while (!ended_) {
    bool end = false;
    ByteView packed = decodeAvailable(
        in_, [this](uint8_t* d, size_t n) { return decoder_.next(d, n); }, &end, datagrams_);
    if (end) ended_ = true;
    if (!packed.empty()) co_return packed;
    if (end) break;
    if (!co_await readFrames(*transport_, in_)) break;
  }
  ended_ = true;
  co_return ByteView{};
}

awaitable<void> VmessStream::write(const uint8_t* data, size_t n) {
  constexpr size_t kPiece = VmessChunkEncoder::kMaxPayload;
  while (n > 0) {
    size_t piece = n < kPiece ? n : kPiece;
    uint8_t* out = reserveOut(out_, outCapacity_, encoder_.bound(piece));
    size_t len = encoder_.encode(data, piece, out);
    co_await transport_->writeAll(out, len);
    data += piece;
    n -= piece;
  }
}

awaitable<void> VmessStream::finish() {
  uint8_t end[2 + kTagSize];
  size_t len = encoder_.encode(nullptr, 0, end);
  co_await transport_->writeAll(end, len);
  co_await transport_->shutdownSend();
}

// ---- deadline ----

Deadline::Deadline(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit,
                   std::function<void()> onExpiry)
    : timer_(ex, limit), expired_(std::make_shared<bool>(false)) {
  timer_.async_wait([flag = expired_, fn = std::move(onExpiry)](const asio::error_code& ec) {
    // The flag outlives the owner; a completion queued before cancel() must not act.
    if (ec || *flag) return;
    *flag = true;
    fn();
  });
}

Deadline::~Deadline() {
  if (!*expired_) *expired_ = true;  // disarm
  timer_.cancel();
}

}  // namespace velmora::core
