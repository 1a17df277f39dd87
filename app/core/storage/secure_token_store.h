#pragma once

#include <QtCore/QString>
#include <optional>

#include "core/storage/token_store.h"

namespace velmora {

// The token in the operating system's secure storage (the Secret Service on Linux) under one
// key. Only this process writes the key, so the value is kept after the first read.
class SecureTokenStore final : public TokenStore {
 public:
  explicit SecureTokenStore(QString key, QString service = QString::fromLatin1("Velmora"));
  QCoro::Task<std::optional<QString>> read() override;
  QCoro::Task<void> write(QString token) override;
  QCoro::Task<void> clear() override;

  const QString& key() const { return key_; }

 private:
  QString key_;
  QString service_;
  bool known_ = false;
  std::optional<QString> cached_;
};

}  // namespace velmora
