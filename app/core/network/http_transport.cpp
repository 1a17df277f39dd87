/*
 * Sends HTTP requests through one QNetworkAccessManager and hands the outcome back as a plain
 * response, network errors included. The proxy and trust settings are fixed at construction; send
 * applies the trust settings to each request and keeps the running reply in a set, from which
 * close aborts it. Once closed, send answers with an error and starts nothing. The set and the
 * closed flag have no lock, so calls belong on the manager's thread.
 */
#include "core/network/http_transport.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <set>

#include <qcoro/qcoronetworkreply.h>
#include <velmora/build_settings.h>

Q_DECLARE_LOGGING_CATEGORY(lcApi)

namespace velmora {

namespace {

QSslConfiguration trustConfiguration() {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  const QByteArray devCa(build::kDevCaPem);
  if (!devCa.trimmed().isEmpty()) {
    // Adds to the default authorities instead of replacing them, so publicly issued certificates
    // keep working beside this one.
    conf.addCaCertificates(QSslCertificate::fromData(devCa, QSsl::Pem));
  }
  return conf;
}

class QtHttpTransport final : public HttpTransport,
                              public std::enable_shared_from_this<QtHttpTransport> {
 public:
  QtHttpTransport(bool useLocalProxy, HttpLimits limits)
      : manager_(std::make_unique<QNetworkAccessManager>()),
        limits_(limits),
        ssl_(trustConfiguration()) {
    // NoProxy is set explicitly because a manager without a proxy of its own would follow the
    // application-wide proxy.
    manager_->setProxy(useLocalProxy ? QNetworkProxy(QNetworkProxy::HttpProxy,
                                                     QStringLiteral("127.0.0.1"), kLocalProxyPort)
                                     : QNetworkProxy(QNetworkProxy::NoProxy));
    manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // send reads the reply after it has finished and deletes it itself, so Qt must not do so.
    manager_->setAutoDeleteReplies(false);
  }

  ~QtHttpTransport() override { close(); }

  QCoro::Task<HttpResponse> send(HttpRequest request) override {
    // Running requests keep their transport alive after it has been replaced.
    auto self = shared_from_this();
    HttpResponse out;
    if (closed_) {
      out.error = QStringLiteral("transport closed");
      co_return out;
    }
    QNetworkRequest req(request.url);
    req.setSslConfiguration(ssl_);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::ManualRedirectPolicy);
    req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Qt counts this limit from the last transferred bytes, so a slow but steady download may take
    // longer in total. One value serves both directions, hence the larger limit.
    req.setTransferTimeout(std::max(limits_.receiveMs, limits_.sendMs));
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);

    QNetworkReply* reply = request.body
                               ? manager_->sendCustomRequest(req, request.method, *request.body)
                               : manager_->sendCustomRequest(req, request.method);
    running_.insert(reply);

    // Connecting (TCP and TLS) has its own, shorter limit.
    auto* connectTimer = new QTimer(reply);
    connectTimer->setSingleShot(true);
    QPointer<QNetworkReply> guard(reply);
    QObject::connect(connectTimer, &QTimer::timeout, reply, [guard] {
      if (guard && guard->isRunning()) guard->abort();
    });
    QObject::connect(reply, &QNetworkReply::encrypted, connectTimer, &QTimer::stop);
    // Plain HTTP never emits encrypted, so there the timer runs until the answer's headers arrive.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, connectTimer, &QTimer::stop);
    connectTimer->start(limits_.connectMs);

    co_await reply;

    // Removed before deletion, so close never meets a dangling pointer.
    running_.erase(reply);
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A status line decides, not Qt's error state: a 404 or 500 counts as answered and keeps its
    // body.
    if (status.isValid()) {
      out.answered = true;
      out.status = status.toInt();
      out.body = reply->readAll();
    } else {
      out.error = reply->errorString();
    }
    reply->deleteLater();
    co_return out;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // abort can emit finished at once and resume send, which erases from running_; looping over a
    // copy keeps the iterator valid.
    auto running = running_;
    for (QNetworkReply* r : running) {
      if (r->isRunning()) r->abort();
    }
  }

 private:
  std::unique_ptr<QNetworkAccessManager> manager_;
  HttpLimits limits_;
  QSslConfiguration ssl_;
  std::set<QNetworkReply*> running_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<HttpTransport> createDesktopHttpClient(bool useLocalProxy, HttpLimits limits) {
  // Shared ownership is required, since send calls shared_from_this.
  return std::make_shared<QtHttpTransport>(useLocalProxy, limits);
}

}  // namespace velmora
