/*
 * create() runs one shell script that leaves the keys and certificates on disk, then reads the CA
 * back into memory, and trust() needs only those bytes. Call trust() before the code under test
 * copies the default TLS configuration, because copies already taken do not change.
 */
#pragma once

// A throw-away CA and a server certificate for 127.0.0.1, made with the openssl program in a
// temporary directory, and the CA trusted by Qt's default TLS configuration.

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace velmora::testing {

struct TestCa {
  // Shared, so that copies of a TestCa keep the directory alive. The files go when the last copy
  // is destroyed, and the paths below then point at nothing.
  std::shared_ptr<QTemporaryDir> dir = std::make_shared<QTemporaryDir>();
  QString caPath, certPath, keyPath;
  QByteArray caPem;

  static TestCa create() {
    TestCa ca;
    if (!ca.dir->isValid()) throw std::runtime_error("no temporary directory");
    const QString d = ca.dir->path();
    ca.caPath = d + "/ca.pem";
    ca.certPath = d + "/server.pem";
    ca.keyPath = d + "/server.key";
    const QString script =
        QStringLiteral(
            "set -e; cd '%1'; "
            "openssl ecparam -name prime256v1 -genkey -noout -out ca.key; "
            "openssl req -x509 -new -key ca.key -sha256 -days 2 -subj '/CN=Test CA' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
            "-out ca.pem; "
            "openssl ecparam -name prime256v1 -genkey -noout -out server.key; "
            "openssl req -new -key server.key -subj /CN=127.0.0.1 -out server.csr; "
            "printf 'basicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n"
            "subjectAltName=IP:127.0.0.1,DNS:node.test\\n' > ext; "
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
            "-sha256 -extfile ext -out server.pem")
            .arg(d);
    // The parentheses put the redirection around the whole script, which keeps openssl's output
    // out of the test log. With set -e the first failing command decides the exit status.
    const std::string cmd = "(" + script.toStdString() + ") >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    QFile f(ca.caPath);
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("no CA file");
    ca.caPem = f.readAll();
    return ca;
  }

  // Adds the CA to Qt's default configuration, from which every transport starts.
  void trust() const {
    auto conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(QSslCertificate::fromData(caPem, QSsl::Pem));
    QSslConfiguration::setDefaultConfiguration(conf);
  }
};

}  // namespace velmora::testing
