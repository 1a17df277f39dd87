#pragma once

// The development service as a child process on a free loopback port (or a given one), for tests
// that talk to the real service. Its e-mail codes are read back from its log, where it "mails"
// them.

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

namespace velmora::testing {

inline int freeLoopbackPort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

class DevServiceProcess {
 public:
  // program: the service binary (tests get it from VELMORA_DEVSERVICE); dir: where its database
  // and log live; port: 0 for a free one.
  DevServiceProcess(const QString& program, const QString& certPath, const QString& keyPath,
                    const QString& dir, const QString& appKey, const QString& secret,
                    int port = 0) {
    port_ = port != 0 ? port : freeLoopbackPort();
    log_ = dir + QStringLiteral("/devservice.log");
    process_.setProgram(program);
    process_.setArguments({QStringLiteral("--tls-cert"), certPath, QStringLiteral("--tls-key"),
                           keyPath, QStringLiteral("--db"),
                           dir + QStringLiteral("/devservice.sqlite"), QStringLiteral("--app-key"),
                           appKey, QStringLiteral("--api-secret"), secret,
                           QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port_),
                           QStringLiteral("--http-listen"), QStringLiteral("off"),
                           QStringLiteral("--log-file"), log_});
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.start();
  }
  ~DevServiceProcess() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(2000);
  }
  DevServiceProcess(const DevServiceProcess&) = delete;
  DevServiceProcess& operator=(const DevServiceProcess&) = delete;

  bool started() { return port_ != 0 && process_.waitForStarted(5000); }
  QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }
  // The latest code the service "mailed" to the address; empty when none yet.
  QString codeFor(const QString& email) const {
    QFile f(log_);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QRegularExpression re(
        QStringLiteral("code for %1: (\\d{6})").arg(QRegularExpression::escape(email)));
    QString code;
    for (auto it = re.globalMatch(QString::fromUtf8(f.readAll())); it.hasNext();) {
      code = it.next().captured(1);
    }
    return code;
  }

 private:
  QProcess process_;
  int port_ = 0;
  QString log_;
};

}  // namespace velmora::testing
