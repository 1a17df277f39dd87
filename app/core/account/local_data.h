#pragma once

// "Clear local data" of the privacy center: sign out, let the engine forget its profile, and
// drop every preference but the installation identity.

#include <QtCore/QString>
#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace velmora {

class Graph;
class Preferences;

struct LocalDataSteps {
  std::function<QCoro::Task<void>()> logout;
  std::function<QCoro::Task<void>()> clearProfile;
  std::shared_ptr<Preferences> prefs;
  // Runs just before the preferences go, for in-memory state that would write them back.
  std::function<void()> beforeRemoval;
};

// A failed sign-out ends it with that failure and keeps everything else; a failure to forget
// the profile is logged and passed over.
QCoro::Task<void> clearLocalData(LocalDataSteps steps);

// The steps as the application's graph provides them: the session's sign-out, the platform
// engine and the preference store. `beforeRemoval` as above.
QCoro::Task<void> clearLocalData(Graph& read, std::function<void()> beforeRemoval = {});

}  // namespace velmora
