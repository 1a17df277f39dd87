// The core service that the engines use.
//
// Operations answer an Outcome (success, or the core's error text) through a QCoro::Task. The
// task starts running when called; the blocking library call happens on the bridge's worker
// pool and the task resumes on the caller's thread. Streams are delivered on the thread that
// called `init` (status) or `watchStats` / `watchGroups` (the UI thread).
#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

#include "qx_singbox_plugin/core/outcome.h"
#include "qx_singbox_plugin/core/stream.h"
#include "qx_singbox_plugin/singbox/model/singbox_config_option.h"
#include "qx_singbox_plugin/singbox/model/singbox_outbound_group.h"
#include "qx_singbox_plugin/singbox/model/singbox_stats.h"
#include "qx_singbox_plugin/singbox/model/singbox_status.h"

namespace velmora::singbox {

struct SingboxDirectories {
  QString baseDir;
  QString workingDir;
  QString tempDir;
};

using SingboxGroups = std::vector<SingboxOutboundGroup>;

class SingboxService {
 public:
  virtual ~SingboxService() = default;

  // Opens the status port and the status stream. Throws CoreError when called a second time.
  virtual QCoro::Task<> init() = 0;
  // "setupOnce" then "setup" with the status port of `init`.
  virtual QCoro::Task<Outcome> setup(SingboxDirectories directories, bool debug) = 0;
  virtual QCoro::Task<Outcome> changeOptions(SingboxConfigOption option) = 0;
  virtual QCoro::Task<Outcome> start(QString configPath, bool disableMemoryLimit) = 0;
  virtual QCoro::Task<Outcome> stop() = 0;
  virtual QCoro::Task<Outcome> urlTest(QString groupTag) = 0;
  virtual QCoro::Task<Outcome> selectOutbound(QString groupTag, QString outboundTag) = 0;

  // Replaying: a new listener first receives the latest status (stopped, without alert, until
  // the core reports). An unexpected report arrives as the error "unexpected status [...]" and
  // the stream goes on. Invalid before `init`.
  virtual Stream<SingboxStatus> status() const = 0;

  // Shared streams: the first call starts the core's report client (throwing CoreError with the
  // core's text when that fails); later calls return the same stream while it has listeners or
  // none has cancelled yet. When its last listener cancels, the client is stopped and the stream
  // forgotten, so the next call starts a new client.
  virtual Stream<SingboxStats> watchStats() = 0;
  virtual Stream<SingboxGroups> watchGroups() = 0;
};

// The service over libcore, opened from SingboxNativeLibrary::shared().
std::unique_ptr<SingboxService> createSingboxService();

}  // namespace velmora::singbox
