// Binding of libcore's exported functions, opened at run time.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <velmora/libcore.h>

namespace velmora::singbox {

class SingboxNativeLibrary {
 public:
  // `path` is handed to the platform loader as it is (a bare file name uses the normal search).
  explicit SingboxNativeLibrary(QString path);
  SingboxNativeLibrary(const SingboxNativeLibrary&) = delete;
  SingboxNativeLibrary& operator=(const SingboxNativeLibrary&) = delete;
  // The handle is never closed: core threads may still run code from it.
  ~SingboxNativeLibrary() = default;

  // The process-wide library at `defaultPath()` (the path is logged when first chosen).
  static std::shared_ptr<SingboxNativeLibrary> shared();

  // VELMORA_LIBCORE_PATH when set; on Linux ../lib/libcore.so next to the executable when it
  // exists, else "libcore.so"; on Windows "libcore.dll".
  static QString defaultPath();

  const QString& path() const { return _path; }

  // Each call opens the library and resolves its symbol on first use, throwing CoreError when
  // either is missing. Result texts are copied at once (the library owns them); a null result
  // counts as the empty text.
  void setupOnce(const VelmoraHostApi* api);
  QString setup(const QByteArray& baseDir, const QByteArray& workingDir, const QByteArray& tempDir,
                std::int64_t statusPort, bool debug);
  QString changeConfigOptions(const QByteArray& optionsJson);
  QString start(const QByteArray& configPath, bool disableMemoryLimit);
  QString stop();
  QString startCommandClient(std::int32_t command, std::int64_t port);
  QString stopCommandClient(std::int32_t command);
  QString selectOutbound(const QByteArray& groupTag, const QByteArray& outboundTag);
  QString urlTest(const QByteArray& groupTag);

 private:
  template <typename Fn>
  struct Binding {
    const char* name;
    std::atomic<Fn*> address{nullptr};
  };

  template <typename Fn>
  Fn* resolve(Binding<Fn>& binding);
  void* symbol(const char* name);

  QString _path;
  std::mutex _mutex;
  void* _handle = nullptr;

  Binding<decltype(::setupOnce)> _setupOnce{"setupOnce"};
  Binding<decltype(::setup)> _setup{"setup"};
  Binding<decltype(::changeConfigOptions)> _changeConfigOptions{"changeConfigOptions"};
  Binding<decltype(::start)> _start{"start"};
  Binding<decltype(::stop)> _stop{"stop"};
  Binding<decltype(::startCommandClient)> _startCommandClient{"startCommandClient"};
  Binding<decltype(::stopCommandClient)> _stopCommandClient{"stopCommandClient"};
  Binding<decltype(::selectOutbound)> _selectOutbound{"selectOutbound"};
  Binding<decltype(::urlTest)> _urlTest{"urlTest"};
};

}  // namespace velmora::singbox
