/*
 * Wipes an account's local traces in a fixed order: sign-out, engine profile, the caller's hook,
 * then the stored keys. The Graph overload only gathers these steps and hands them to the other
 * overload, which does the work.
 */
#include "core/account/local_data.h"

#include <QtCore/QLoggingCategory>

#include "core/app_providers.h"
#include "core/device/device_identity.h"
#include "core/models/api_failure.h"
#include "core/session_providers.h"
#include "core/storage/preferences.h"
#include "core/vpn/connection_providers.h"
#include "core/vpn/vpn_engine.h"

Q_LOGGING_CATEGORY(lcLocalData, "velmora.account")

namespace velmora {

QCoro::Task<void> clearLocalData(LocalDataSteps steps) {
  co_await steps.logout();
  try {
    co_await steps.clearProfile();
  } catch (const ApiFailure& failure) {
    qCInfo(lcLocalData) << "the engine did not forget its profile:" << failure.key;
  } catch (const std::exception& failure) {
    qCInfo(lcLocalData) << "the engine did not forget its profile:" << failure.what();
  }
  // The hook is optional; calling an empty std::function would throw.
  if (steps.beforeRemoval) steps.beforeRemoval();
  const QString keep = QString::fromLatin1(kDeviceIdKey);
  for (const QString& key : steps.prefs->keys()) {
    if (key != keep) steps.prefs->remove(key);
  }
}

QCoro::Task<void> clearLocalData(Graph& read, std::function<void()> beforeRemoval) {
  LocalDataSteps steps;
  // Session and engine are resolved while the steps are built, before the sign-out starts, and the
  // lambdas keep those handles instead of going back to the graph.
  steps.logout = [session = read.controller(sessionProvider)] { return session->logout(); };
  steps.clearProfile = [engine = read.read(engineProvider)] { return engine->clearProfile(); };
  steps.prefs = read.read(preferencesProvider);
  steps.beforeRemoval = std::move(beforeRemoval);
  co_await clearLocalData(std::move(steps));
}

}  // namespace velmora
