/*
 * Declares the service that owns the native library handle, the status port and up to one running
 * watch each for stats and groups. An empty optional or pointer means not initialised or not
 * watching, and the methods test exactly that to decide what to do.
 */
#pragma once

#include <memory>
#include <optional>

#include "qx_singbox_plugin/core/native_port.h"
#include "qx_singbox_plugin/gen/singbox_native_library.h"
#include "qx_singbox_plugin/singbox/service/singbox_service.h"

namespace velmora::singbox {

// The service over libcore's exported functions. Lives on the UI thread.
class FFISingboxService final : public SingboxService {
 public:
  explicit FFISingboxService(
      std::shared_ptr<SingboxNativeLibrary> library = SingboxNativeLibrary::shared());
  ~FFISingboxService() override;

  QCoro::Task<> init() override;
  QCoro::Task<Outcome> setup(SingboxDirectories directories, bool debug) override;
  QCoro::Task<Outcome> changeOptions(SingboxConfigOption option) override;
  QCoro::Task<Outcome> start(QString configPath, bool disableMemoryLimit) override;
  QCoro::Task<Outcome> stop() override;
  QCoro::Task<Outcome> urlTest(QString groupTag) override;
  QCoro::Task<Outcome> selectOutbound(QString groupTag, QString outboundTag) override;

  Stream<SingboxStatus> status() const override;
  Stream<SingboxStats> watchStats() override;
  Stream<SingboxGroups> watchGroups() override;

 private:
  // Pairs the port the core posts to with the controller its callback feeds. The two are created,
  // stored and closed together.
  template <typename T>
  struct CommandWatch {
    std::unique_ptr<NativePort> port;
    StreamController<T> controller;
  };

  QString _startClient(std::int32_t command, const NativePort& port);
  void _stopStats();
  void _stopGroups();

  // Shared because worker closures hold their own reference, which keeps the library alive if the
  // service goes away during a call.
  std::shared_ptr<SingboxNativeLibrary> _library;
  // Set together with _statusReceiver by init and kept until destruction.
  std::optional<StreamController<SingboxStatus>> _status;
  std::unique_ptr<NativePort> _statusReceiver;
  std::optional<CommandWatch<SingboxStats>> _stats;
  std::optional<CommandWatch<SingboxGroups>> _groups;
};

}  // namespace velmora::singbox
