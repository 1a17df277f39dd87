/*
 * Performs a single HTTP/1.1 GET over a TLS socket and reads the answer by hand. run() connects
 * and waits; the encrypted signal sends the request, and arriving bytes collect in raw_, where
 * parse() consumes them according to the framing the headers announce. Success, failure, timeout
 * and cancellation all end in finish(), which acts once, gives up the socket and hands response_
 * to the waiting run(). The object must be owned by a shared_ptr, because run() and finish() call
 * shared_from_this().
 */
#include "core/web/page_fetch.h"

#include <QtCore/QTimer>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>

#include <velmora/build_settings.h>

namespace velmora {

namespace {

// Headers larger than this are not a page the service sends.
constexpr qsizetype kMaxHeaderBytes = 64 * 1024;

QSslConfiguration trustConfiguration() {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  const QByteArray devCa(build::kDevCaPem);
  if (!devCa.trimmed().isEmpty()) {
    // Added to the default authorities, not put in their place.
    conf.addCaCertificates(QSslCertificate::fromData(devCa, QSsl::Pem));
  }
  return conf;
}

bool hasToken(const QByteArray& list, const QByteArray& token) {
  for (const QByteArray& part : list.split(',')) {
    if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

}  // namespace

std::vector<QByteArray> PageResponse::values(const QByteArray& name) const {
  std::vector<QByteArray> out;
  for (const auto& [n, v] : headers) {
    if (n.compare(name, Qt::CaseInsensitive) == 0) out.push_back(v);
  }
  return out;
}

PageFetch::PageFetch(QUrl url, std::vector<std::pair<QByteArray, QByteArray>> headers,
                     HttpLimits limits, qsizetype maxBody)
    : url_(std::move(url)),
      requestHeaders_(std::move(headers)),
      limits_(limits),
      maxBody_(maxBody) {}

PageFetch::~PageFetch() {
  if (socket_) {
    // Reached with a socket only if finish() has not run. Signals are cut before abort(), which
    // would otherwise emit into a half-destroyed object. The timers are children of the socket and
    // go with it.
    socket_->disconnect();
    socket_->abort();
    socket_->deleteLater();
  }
}

QCoro::Task<PageResponse> PageFetch::run() {
  // Held in the coroutine frame, this keeps the object alive while the request is pending, even if
  // the caller drops its own pointer.
  auto self = shared_from_this();
  socket_ = new QSslSocket();
  socket_->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  socket_->setSslConfiguration(trustConfiguration());
  socket_->setPeerVerifyName(url_.host());
  connectTimer_ = new QTimer(socket_);
  connectTimer_->setSingleShot(true);
  receiveTimer_ = new QTimer(socket_);
  receiveTimer_->setSingleShot(true);

  // The socket's signals may arrive after finish(); every slot checks.
  std::weak_ptr<PageFetch> weak = self;
  // The connections hold only a weak pointer, so they do not prolong the object's life. The locked
  // pointer keeps it alive for the duration of the slot.
  auto guarded = [weak](void (PageFetch::*slot)()) {
    return [weak, slot] {
      if (auto f = weak.lock(); f && !f->finished_) (f.get()->*slot)();
    };
  };
  QObject::connect(connectTimer_, &QTimer::timeout, socket_, [weak] {
    if (auto f = weak.lock(); f && !f->finished_) f->fail(QStringLiteral("connect timed out"));
  });
  QObject::connect(receiveTimer_, &QTimer::timeout, socket_, [weak] {
    if (auto f = weak.lock(); f && !f->finished_) f->fail(QStringLiteral("receive timed out"));
  });
  QObject::connect(socket_, &QSslSocket::encrypted, socket_, guarded(&PageFetch::onEncrypted));
  QObject::connect(socket_, &QSslSocket::readyRead, socket_, guarded(&PageFetch::onReadyRead));
  QObject::connect(socket_, &QSslSocket::disconnected, socket_, guarded(&PageFetch::onClosed));
  QObject::connect(socket_, &QAbstractSocket::errorOccurred, socket_,
                   [weak](QAbstractSocket::SocketError e) {
                     auto f = weak.lock();
                     if (!f || f->finished_) return;
                     // The server closing after the body is how a close-delimited body ends.
                     if (e == QAbstractSocket::RemoteHostClosedError) {
                       // The disconnected signal may lead to onClosed() as well. The first call
                       // always finishes the request, so the second is stopped by the finished_
                       // check.
                       f->onClosed();
                     } else {
                       f->fail(f->socket_->errorString());
                     }
                   });

  // Covers the TLS handshake as well as the connection, since only onEncrypted() stops this timer.
  connectTimer_->start(limits_.connectMs);
  socket_->connectToHostEncrypted(url_.host(), static_cast<quint16>(url_.port(443)));
  auto result_ = co_await done_.wait();
  co_return result_;
}

void PageFetch::abort() {
  if (!finished_) fail(QStringLiteral("cancelled"));
}

void PageFetch::onEncrypted() {
  connectTimer_->stop();
  QByteArray target = url_.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (url_.hasQuery()) target += '?' + url_.query(QUrl::FullyEncoded).toLatin1();
  QByteArray host = url_.host(QUrl::FullyEncoded).toLatin1();
  // QUrl gives an IPv6 host without brackets, but the Host header needs them to tell the address
  // from the port.
  if (host.contains(':')) host = '[' + host + ']';
  if (url_.port(443) != 443) host += ':' + QByteArray::number(url_.port(443));

  // Nothing here decompresses a body, so the request asks for an unencoded one. Closing the
  // connection afterwards fits a client that sends one request per socket.
  QByteArray request = "GET " + target + " HTTP/1.1\r\nHost: " + host +
                       "\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
  for (const auto& [name, value] : requestHeaders_) {
    // Values come from configuration; a line break would start a header of its own.
    if (name.contains('\r') || name.contains('\n') || value.contains('\r') ||
        value.contains('\n')) {
      fail(QStringLiteral("header with a line break"));
      // fail() has already cleared socket_, so going on to the write below would use a null
      // pointer.
      return;
    }
    request += name + ": " + value + "\r\n";
  }
  request += "\r\n";
  socket_->write(request);
  receiveTimer_->start(limits_.receiveMs);
}

void PageFetch::onReadyRead() {
  // Restarted with each arrival, so the limit applies to silence between pieces and not to the
  // whole transfer.
  receiveTimer_->start(limits_.receiveMs);
  raw_ += socket_->readAll();
  if (parse()) succeed();
}

void PageFetch::onClosed() {
  // Bytes may still be buffered when the connection closes, and they can complete the answer.
  raw_ += socket_->readAll();
  if (parse()) {
    succeed();
  } else if (headersDone_ && framing_ == Framing::close) {
    // With close framing parse() cannot see the end of the body; the closing itself marks it. With
    // a length or chunks, a close before the end is a failure.
    response_.body += raw_;
    raw_.clear();
    succeed();
  } else {
    fail(QStringLiteral("connection closed before the answer was complete"));
  }
}

// Runs again on each arrival and continues where it stopped: headersDone_ lets the header block be
// read once, while framing_ and remaining_ carry the position in the body. False means either that
// more data is needed or that fail() has already ended the request.
bool PageFetch::parse() {
  if (!headersDone_) {
    const qsizetype end = raw_.indexOf("\r\n\r\n");
    if (end < 0) {
      if (raw_.size() > kMaxHeaderBytes) fail(QStringLiteral("headers too large"));
      return false;
    }
    const QList<QByteArray> lines = raw_.left(end).split('\n');
    raw_.remove(0, end + 4);
    // "HTTP/1.1 200 OK" splits into three parts and the second gives 200. value() returns an empty
    // array for a missing part, so a short line ends in the failure below.
    const QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    bool ok = false;
    response_.status = status.value(1).toInt(&ok);
    if (!status.value(0).startsWith("HTTP/1.") || !ok) {
      fail(QStringLiteral("not an HTTP answer"));
      return false;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const qsizetype colon = line.indexOf(':');
      if (colon <= 0) continue;
      response_.headers.emplace_back(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
    }
    headersDone_ = true;
    const auto encoding = response_.values("Transfer-Encoding");
    const auto length = response_.values("Content-Length");
    const int s = response_.status;
    // These statuses carry no body whatever their headers say, so the answer ends with the header
    // block.
    if ((s >= 100 && s < 200) || s == 204 || s == 304) {
      framing_ = Framing::none;
    } else if (!encoding.empty() && hasToken(encoding.back(), "chunked")) {
      // Tested before the length, so chunked framing wins when both headers are present.
      framing_ = Framing::chunked;
    } else if (!length.empty()) {
      bool valid = false;
      remaining_ = length.front().toLongLong(&valid);
      // Repeated lengths are accepted only if they are identical as text: "10" twice passes, "10"
      // with "010" does not.
      for (const auto& l : length) {
        if (l != length.front()) valid = false;
      }
      if (!valid || remaining_ < 0) {
        fail(QStringLiteral("bad content length"));
        return false;
      }
      framing_ = Framing::length;
    } else {
      framing_ = Framing::close;
    }
  }

  switch (framing_) {
    case Framing::none:
      return true;
    case Framing::length: {
      // An oversized body counts as complete, so the transfer stops there with bodyTooLarge set
      // instead of failing.
      if (takeBody()) return true;
      return remaining_ == 0;
    }
    case Framing::chunked:
      return parseChunks();
    case Framing::close:
      response_.body += raw_;
      raw_.clear();
      if (response_.body.size() > maxBody_) {
        response_.bodyTooLarge = true;
        return true;
      }
      return false;
  }
  return false;
}

// Moves up to the rest of the current body part into the body; true once it is too large.
bool PageFetch::takeBody() {
  // With 100 bytes remaining and 30 in raw_, 30 are moved and 70 remain. Bytes beyond the current
  // part stay in raw_ for the next step.
  const qsizetype take = static_cast<qsizetype>(std::min<qint64>(remaining_, raw_.size()));
  response_.body += raw_.left(take);
  raw_.remove(0, take);
  remaining_ -= take;
  response_.bodyTooLarge = response_.body.size() > maxBody_;
  return response_.bodyTooLarge;
}

// Alternates between chunk data and size lines, with remaining_ at 0 between chunks. For "5",
// "hello", "0" on separate lines, remaining_ becomes 5, takeBody() moves "hello", the empty rest
// of that line is skipped, and the 0 ends the body.
bool PageFetch::parseChunks() {
  for (;;) {
    if (remaining_ > 0) {
      if (takeBody()) return true;
      if (remaining_ > 0) return false;
    }
    // The line break after a chunk's data, if one was just read, then the next size line.
    const qsizetype eol = raw_.indexOf("\r\n");
    if (eol < 0) {
      if (raw_.size() > kMaxHeaderBytes) fail(QStringLiteral("bad chunk"));
      return false;
    }
    const QByteArray line = raw_.left(eol).trimmed();
    raw_.remove(0, eol + 2);
    if (line.isEmpty()) continue;
    bool ok = false;
    // Sizes are hexadecimal and may be followed by an extension: "1a;x" means 26 bytes.
    const qint64 size = line.split(';').front().trimmed().toLongLong(&ok, 16);
    if (!ok || size < 0) {
      fail(QStringLiteral("bad chunk"));
      return false;
    }
    if (size == 0) return true;  // trailers are not needed
    remaining_ = size;
  }
}

void PageFetch::succeed() {
  if (finished_) return;
  response_.answered = true;
  finish();
}

void PageFetch::fail(const QString& why) {
  if (finished_) return;
  // Drops a partly read status, headers and body, so a failed request delivers nothing but its
  // error.
  response_ = PageResponse{};
  response_.error = why;
  finish();
}

void PageFetch::finish() {
  if (finished_) return;
  // Set before anything else, so that whatever the steps below trigger finds the request already
  // over.
  finished_ = true;
  // Completing the wait may let run() end and release its reference. This one keeps the object
  // alive until the function returns.
  auto keep = shared_from_this();
  connectTimer_->stop();
  receiveTimer_->stop();
  QSslSocket* socket = std::exchange(socket_, nullptr);
  socket->disconnect();
  socket->abort();
  // Deletion is deferred because this may be running inside one of the socket's own signals.
  socket->deleteLater();
  done_.complete(std::move(response_));
}

}  // namespace velmora
