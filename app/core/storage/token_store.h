#pragma once

// Where the session token lives. Reads and writes may wait on the operating system.

#include <QtCore/QString>
#include <optional>

#include <qcoro/qcorotask.h>

namespace velmora {

class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token, or none. Failures are ApiFailure "secureStorageError".
  virtual QCoro::Task<std::optional<QString>> read() = 0;
  virtual QCoro::Task<void> write(QString token) = 0;
  virtual QCoro::Task<void> clear() = 0;
};

// Keeps the token in memory only (tests, and builds without secure storage).
class MemoryTokenStore final : public TokenStore {
 public:
  // A copy: QCoro 0.8 moves from an lvalue given to co_return.
  QCoro::Task<std::optional<QString>> read() override { co_return std::optional<QString>(token_); }
  QCoro::Task<void> write(QString token) override {
    token_ = std::move(token);
    co_return;
  }
  QCoro::Task<void> clear() override {
    token_.reset();
    co_return;
  }
  // Synchronous access for tests.
  const std::optional<QString>& current() const { return token_; }
  void set(std::optional<QString> token) { token_ = std::move(token); }

 private:
  std::optional<QString> token_;
};

}  // namespace velmora
