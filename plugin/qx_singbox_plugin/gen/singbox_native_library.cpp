/*
 * Opens libcore on the first exported call and forwards each wrapper to the C function of the same
 * name. A call passes through resolve, which uses the cached address or has symbol load the
 * library and look the name up under the mutex. Load and lookup failures are thrown as CoreError,
 * while the core's own errors come back as result text; a caller going through runBlocking gets
 * both as text.
 */
#include "qx_singbox_plugin/gen/singbox_native_library.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "qx_singbox_plugin/core/core_error.h"
#include "qx_singbox_plugin/core/logging.h"

namespace velmora::singbox {

namespace {

QString resultText(const char* result) {
  return result == nullptr ? QString() : QString::fromUtf8(result);
}

}  // namespace

SingboxNativeLibrary::SingboxNativeLibrary(QString path) : _path(std::move(path)) {}

QString SingboxNativeLibrary::defaultPath() {
  const QByteArray overridePath = qgetenv("VELMORA_LIBCORE_PATH");
  if (!overridePath.isEmpty()) return QString::fromLocal8Bit(overridePath);
#if defined(_WIN32)
  return QStringLiteral("libcore.dll");
#else
  // applicationDirPath needs an application object, so a call made before one exists falls through
  // to the bare name. With the executable in /opt/app/bin the candidate is
  // /opt/app/lib/libcore.so.
  if (QCoreApplication::instance() != nullptr) {
    const QString besideApp =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../lib/libcore.so"));
    if (QFileInfo::exists(besideApp)) return QDir::cleanPath(besideApp);
  }
  return QStringLiteral("libcore.so");
#endif
}

std::shared_ptr<SingboxNativeLibrary> SingboxNativeLibrary::shared() {
  // The initialiser of a static runs once even when threads arrive together, so changing the
  // environment variable afterwards has no effect. Nothing is loaded yet; that waits for the first
  // exported call.
  static const std::shared_ptr<SingboxNativeLibrary> library = [] {
    const QString path = defaultPath();
    qCInfo(lcCore, "singbox native libs path: \"%s\"", qUtf8Printable(path));
    return std::make_shared<SingboxNativeLibrary>(path);
  }();
  return library;
}

void* SingboxNativeLibrary::symbol(const char* name) {
  // Held across open and lookup, so two threads making their first calls cannot both open the
  // library. If the open fails, _handle stays null and the next call tries again.
  std::lock_guard lock(_mutex);
  if (_handle == nullptr) {
#if defined(_WIN32)
    // Application folder and system folders only: never the current directory.
    HMODULE module = LoadLibraryExW(reinterpret_cast<LPCWSTR>(_path.utf16()), nullptr,
                                    LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == nullptr) {
      throw CoreError(QStringLiteral("cannot open %1 (error %2)").arg(_path).arg(GetLastError()));
    }
    _handle = module;
#else
    // RTLD_NOW makes unresolved references fail here, where they become a CoreError, instead of in
    // the middle of a later core call.
    _handle = dlopen(QFile::encodeName(_path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (_handle == nullptr) throw CoreError(QString::fromLocal8Bit(dlerror()));
#endif
  }
#if defined(_WIN32)
  void* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(_handle), name));
  if (address == nullptr) {
    throw CoreError(QStringLiteral("missing symbol %1 in %2").arg(QLatin1String(name), _path));
  }
#else
  // Clears any stale error, so that the text read after a failed dlsym belongs to this lookup.
  dlerror();
  void* address = dlsym(_handle, name);
  if (address == nullptr) {
    const char* error = dlerror();
    throw CoreError(
        error != nullptr
            ? QString::fromLocal8Bit(error)
            : QStringLiteral("missing symbol %1 in %2").arg(QLatin1String(name), _path));
  }
#endif
  return address;
}

template <typename Fn>
Fn* SingboxNativeLibrary::resolve(Binding<Fn>& binding) {
  // Once an address is stored, calls skip the mutex. Two threads may both see null and look the
  // name up, which is harmless because they store the same address. A throw from symbol leaves it
  // null, so a later call retries.
  Fn* address = binding.address.load(std::memory_order_acquire);
  if (address == nullptr) {
    address = reinterpret_cast<Fn*>(symbol(binding.name));
    binding.address.store(address, std::memory_order_release);
  }
  return address;
}

void SingboxNativeLibrary::setupOnce(const VelmoraHostApi* api) { resolve(_setupOnce)(api); }

QString SingboxNativeLibrary::setup(const QByteArray& baseDir, const QByteArray& workingDir,
                                    const QByteArray& tempDir, std::int64_t statusPort,
                                    bool debug) {
  return resultText(resolve(_setup)(baseDir.constData(), workingDir.constData(),
                                    tempDir.constData(), statusPort, debug ? 1 : 0));
}

QString SingboxNativeLibrary::changeConfigOptions(const QByteArray& optionsJson) {
  return resultText(resolve(_changeConfigOptions)(optionsJson.constData()));
}

QString SingboxNativeLibrary::start(const QByteArray& configPath, bool disableMemoryLimit) {
  return resultText(resolve(_start)(configPath.constData(), disableMemoryLimit ? 1 : 0));
}

QString SingboxNativeLibrary::stop() { return resultText(resolve(_stop)()); }

QString SingboxNativeLibrary::startCommandClient(std::int32_t command, std::int64_t port) {
  return resultText(resolve(_startCommandClient)(command, port));
}

QString SingboxNativeLibrary::stopCommandClient(std::int32_t command) {
  return resultText(resolve(_stopCommandClient)(command));
}

QString SingboxNativeLibrary::selectOutbound(const QByteArray& groupTag,
                                             const QByteArray& outboundTag) {
  return resultText(resolve(_selectOutbound)(groupTag.constData(), outboundTag.constData()));
}

QString SingboxNativeLibrary::urlTest(const QByteArray& groupTag) {
  return resultText(resolve(_urlTest)(groupTag.constData()));
}

}  // namespace velmora::singbox
