#pragma once

// One HTTPS GET over a TLS socket, for the public page loader. Qt's network access manager keeps
// only the last of several "Location" headers, and the loader must refuse an answer that has
// more than one, so this client reads the answer's headers itself, every one of them.

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>
#include <memory>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/network/http_transport.h"
#include "core/util/async.h"

class QSslSocket;
class QTimer;

namespace velmora {

struct PageResponse {
  bool answered = false;  // a complete answer arrived (any status)
  int status = 0;
  std::vector<std::pair<QByteArray, QByteArray>> headers;  // as received, repeats kept
  QByteArray body;
  bool bodyTooLarge = false;  // the body passed the size limit and was not read further
  QString error;              // transport failure, for logs only

  // Every value of one header (name compared without case).
  std::vector<QByteArray> values(const QByteArray& name) const;
};

class PageFetch : public std::enable_shared_from_this<PageFetch> {
 public:
  PageFetch(QUrl url, std::vector<std::pair<QByteArray, QByteArray>> headers, HttpLimits limits,
            qsizetype maxBody);
  ~PageFetch();

  QCoro::Task<PageResponse> run();
  void abort();

 private:
  void onEncrypted();
  void onReadyRead();
  void onClosed();
  // Parses what has arrived; true once the answer is complete.
  bool parse();
  bool parseChunks();
  bool takeBody();
  void succeed();
  void fail(const QString& why);
  void finish();

  QUrl url_;
  std::vector<std::pair<QByteArray, QByteArray>> requestHeaders_;
  HttpLimits limits_;
  qsizetype maxBody_;
  QSslSocket* socket_ = nullptr;  // deleted later by finish()
  QTimer* connectTimer_ = nullptr;
  QTimer* receiveTimer_ = nullptr;
  Completer<PageResponse> done_;
  PageResponse response_;

  QByteArray raw_;
  bool headersDone_ = false;
  enum class Framing { length, chunked, close, none } framing_ = Framing::close;
  qint64 remaining_ = 0;
  bool finished_ = false;
};

}  // namespace velmora
