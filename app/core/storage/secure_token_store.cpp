/*
 * Reads, writes and deletes one secret through QtKeychain jobs, with a cached copy in front. Each
 * job is started, awaited until it has finished and then checked for its error code, so a failure
 * surfaces as an exception and not as a missing token. known_ says whether cached_ can answer a
 * read; a success sets it, and a failed write or clear unsets it so that the next read asks the
 * keychain again.
 */
#include "core/storage/secure_token_store.h"

#include <QtCore/QLoggingCategory>
#include <memory>

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include "core/models/api_failure.h"

Q_LOGGING_CATEGORY(lcSecureStorage, "velmora.session")

namespace velmora {

namespace {
template <class J>
std::unique_ptr<J> makeJob(const QString& service, const QString& key) {
  auto job = std::make_unique<J>(service);
  // The unique_ptr owns the job. With auto-delete left on, the job would also delete itself after
  // finishing, while the callers still read its error.
  job->setAutoDelete(false);
  job->setKey(key);
  // Without a usable keychain the job must fail rather than fall back to unencrypted storage.
  job->setInsecureFallback(false);
  return job;
}

QCoro::Task<void> run(QKeychain::Job& job) {
  job.start();
  co_await qCoro(&job, &QKeychain::Job::finished);
}
}  // namespace

SecureTokenStore::SecureTokenStore(QString key, QString service)
    : key_(std::move(key)), service_(std::move(service)) {}

QCoro::Task<std::optional<QString>> SecureTokenStore::read() {
  if (known_) co_return std::optional<QString>(cached_);  // a copy: co_return moves lvalues
  auto job = makeJob<QKeychain::ReadPasswordJob>(service_, key_);
  co_await run(*job);
  // A missing entry is an answer, not a failure: "none" is cached too, so later reads skip the
  // keychain.
  if (job->error() == QKeychain::EntryNotFound) {
    known_ = true;
    cached_.reset();
    co_return std::optional<QString>(cached_);  // a copy: co_return moves lvalues
  }
  if (job->error() != QKeychain::NoError) {
    qCWarning(lcSecureStorage) << "secure storage read failed:" << job->errorString();
    throw failures::secureStorageError();
  }
  known_ = true;
  const QString value = job->textData();
  cached_ = value.isEmpty() ? std::nullopt : std::optional<QString>(value);
  co_return std::optional<QString>(cached_);  // a copy: co_return moves lvalues
}

QCoro::Task<void> SecureTokenStore::write(QString token) {
  auto job = makeJob<QKeychain::WritePasswordJob>(service_, key_);
  job->setTextData(token);
  co_await run(*job);
  if (job->error() != QKeychain::NoError) {
    // What is stored is unknown now: read it again next time.
    known_ = false;
    qCWarning(lcSecureStorage) << "secure storage write failed:" << job->errorString();
    throw failures::secureStorageError();
  }
  known_ = true;
  cached_ = std::move(token);
}

QCoro::Task<void> SecureTokenStore::clear() {
  auto job = makeJob<QKeychain::DeletePasswordJob>(service_, key_);
  co_await run(*job);
  // Deleting an entry that is not there already gives the wanted state, so it counts as success.
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
    known_ = false;
    qCWarning(lcSecureStorage) << "secure storage clear failed:" << job->errorString();
    throw failures::secureStorageError();
  }
  known_ = true;
  cached_.reset();
}

}  // namespace velmora
