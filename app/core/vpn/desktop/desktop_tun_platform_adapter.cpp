/*
 * Carries out the system-level steps that the desktop tunnel service asks for: finding,
 * inspecting, starting and ending the helper, and reading routes, ports and port owners. The paths
 * and the launcher are fixed at construction, and the helper file is looked up again by each step
 * that needs it, so a file removed later is noticed. Slow reads go to a worker thread with copies
 * of what they need, and the coroutine resumes with their result. operations() hands all this to
 * the service as callbacks that share ownership of the adapter.
 */
#include "core/vpn/desktop/desktop_tun_platform_adapter.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <qcoro/qcorofuture.h>

#include "core/vpn/desktop/linux_helper_owner.h"
#include "core/vpn/desktop/portable/auth_token.h"
#include "core/vpn/desktop/portable/channel_value.h"
#include "core/vpn/desktop/portable/helper_inspection.h"
#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/launcher_channel.h"
#include "core/vpn/desktop/portable/linux_adapter.h"
#include "core/vpn/desktop/portable/linux_port_owner.h"
#include "core/vpn/desktop/portable/windows_adapter.h"

namespace velmora::desktop {

namespace {

const char* kHelperMissingText = "TUN 提权组件缺失";
constexpr bool kWindows = DesktopTunPlatformAdapter::kPlatform == DesktopTunPlatform::windows;

// Paths are UTF-8 in QString and std::string; a Windows path object must be built from UTF-16,
// as its narrow form goes through the ANSI code page.
std::filesystem::path toPath(const QString& path) {
  if constexpr (kWindows) {
    return std::filesystem::path(path.toStdWString());
  } else {
    return std::filesystem::path(path.toStdString());
  }
}

std::string toUtf8(const std::filesystem::path& path) {
  if constexpr (kWindows) {
    return QString::fromStdWString(path.wstring()).toStdString();
  } else {
    return path.string();
  }
}

// Converts recursively, so nested lists and maps keep their shape. A type without a case here,
// such as a double, becomes null and raises no error.
ChannelValue toChannelValue(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
      return ChannelValue::fromBool(v.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      // The integer types merge into one signed 64-bit kind, so an int 5 sent through here comes
      // back from toVariant as a qlonglong 5.
      return ChannelValue::fromInt(v.toLongLong());
    case QMetaType::QString:
      return ChannelValue::fromString(v.toString().toStdString());
    case QMetaType::QVariantList: {
      std::vector<ChannelValue> list;
      for (const QVariant& e : v.toList()) list.push_back(toChannelValue(e));
      return ChannelValue::fromList(std::move(list));
    }
    case QMetaType::QVariantMap: {
      const QVariantMap map = v.toMap();
      std::vector<ChannelEntry> entries;
      for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        entries.push_back({it.key().toStdString(), toChannelValue(it.value())});
      }
      return ChannelValue::fromMap(std::move(entries));
    }
    default:
      return ChannelValue::null();
  }
}

// The reverse of toChannelValue. Should a map carry the same key twice, the later entry replaces
// the earlier; null gives an invalid QVariant.
QVariant toVariant(const ChannelValue& v) {
  switch (v.kind) {
    case ChannelValue::Kind::boolean:
      return v.boolean;
    case ChannelValue::Kind::integer:
      return QVariant::fromValue<qlonglong>(v.integer);
    case ChannelValue::Kind::string:
      return QString::fromStdString(v.string);
    case ChannelValue::Kind::list: {
      QVariantList list;
      for (const auto& e : v.list) list.push_back(toVariant(e));
      return list;
    }
    case ChannelValue::Kind::map: {
      QVariantMap map;
      for (const auto& e : v.map) map.insert(QString::fromStdString(e.key), toVariant(e.value));
      return map;
    }
    case ChannelValue::Kind::null:
      break;
  }
  return {};
}

// Runs f on Qt's global thread pool and resumes with its result. The caller's thread goes on
// meanwhile, so f must own what it uses: the callers below capture copies and not the adapter's
// members.
template <class F>
auto offLoop(F f) -> QCoro::Task<decltype(f())> {
  auto future = QtConcurrent::run(std::move(f));
  co_return co_await std::move(future);
}

}  // namespace

ChannelTunnelHelperLauncher::ChannelTunnelHelperLauncher(
    std::shared_ptr<const MethodChannelRegistry> channels)
    : channels_(std::move(channels)) {}

// Both outcomes come back as a map, so launchHelper parses a channel error just like a helper's
// own "failed" reply. A successful reply that is not a map turns into an empty map.
QCoro::Task<QVariantMap> ChannelTunnelHelperLauncher::startTunnelHelper(QVariantMap request) {
  const auto reply = channels_->call(kTunnelHelperChannelName, kStartTunnelHelperMethod,
                                     toChannelValue(QVariant(request)));
  if (reply.kind == MethodChannelReply::Kind::success) co_return toVariant(reply.value).toMap();
  co_return QVariantMap{{QStringLiteral("status"), QStringLiteral("failed")},
                        {QStringLiteral("message"), QString::fromStdString(reply.message)}};
}

DesktopTunPlatformAdapter::DesktopTunPlatformAdapter(QString workingDirectory,
                                                     std::shared_ptr<TunnelHelperLauncher> launcher,
                                                     QString helperDirectory)
    : workingDirectory_(std::move(workingDirectory)),
      launcher_(std::move(launcher)),
      helperDirectory_(std::move(helperDirectory)) {
  if (!helperDirectory_.isEmpty()) return;
  if constexpr (kWindows) {
    // Beside the running program's resolved file, never the current directory.
    helperDirectory_ = QString::fromStdString(windowsProgramDirectory());
  } else {
    // The launcher's helper: installed by the package, or beside the program in dev builds.
    helperDirectory_ = QString::fromStdString(defaultHelperFile().parent_path().string());
  }
}

QString DesktopTunPlatformAdapter::authTokenPath() const {
  return QString::fromStdString(_joinDesktopTunPath(workingDirectory_.toStdString(), platform()));
}

std::optional<std::filesystem::path> DesktopTunPlatformAdapter::_findHelper() const {
  // An empty directory must not get this far: joined with the file name it would give a relative
  // path, and the helper would be sought in the current directory.
  if (helperDirectory_.isEmpty()) return std::nullopt;
  const std::filesystem::path file =
      toPath(helperDirectory_) / (kWindows ? kWindowsHelperFileName : kPosixHelperFileName);
  // The error_code form does not throw; a path that cannot be examined counts as not found. Only
  // existence is tested here, the file itself is judged by inspectHelper.
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return std::nullopt;
  return file;
}

std::optional<QString> DesktopTunPlatformAdapter::_ensureAuthToken() const {
  // None means success and a text means failure. The namespace prefix is required, as the plain
  // name would find this member function, which takes no arguments.
  const auto failure = desktop::_ensureAuthToken(toPath(workingDirectory_), platform());
  if (!failure) return std::nullopt;
  return QString::fromStdString(*failure);
}

// The steps run from cheap to intrusive: directory, helper file, token, launcher. The launcher,
// which may prompt the user, is called only after the others have passed, and each early exit
// names its own cause.
QCoro::Task<DesktopTunHelperLaunchResult> DesktopTunPlatformAdapter::launchHelper() {
  using S = DesktopTunHelperLaunchStatus;
  QDir().mkpath(workingDirectory_);
  const auto helper = _findHelper();
  if (!helper) {
    co_return DesktopTunHelperLaunchResult{S::missing,
                                           kWindows
                                               ? "Windows TUN 提权组件缺失，请重新安装应用后重试"
                                               : "Linux TUN 提权组件缺失，请重新安装应用后重试",
                                           std::nullopt};
  }
  if (const auto failure = _ensureAuthToken()) {
    co_return DesktopTunHelperLaunchResult{S::failed, failure->toStdString(), std::nullopt};
  }
  if (!launcher_) {
    co_return DesktopTunHelperLaunchResult{S::failed, "no launcher for startTunnelHelper",
                                           std::nullopt};
  }
  QVariantMap request;
  request.insert(QStringLiteral("workingDirectory"), workingDirectory_);
  auto starting = launcher_->startTunnelHelper(request);
  const QVariantMap reply = co_await std::move(starting);
  // The same parser serves both platforms, so a launcher on Linux must also answer in the Windows
  // reply's form.
  co_return parseWindowsHelperLaunchResult(toChannelValue(QVariant(reply)));
}

QCoro::Task<DesktopTunHelperInspection> DesktopTunPlatformAdapter::inspectHelper() {
  using S = DesktopTunHelperInspectionStatus;
  // The token comes first, so a token failure is reported as incompatible even when the helper
  // file is missing too.
  if (const auto failure = _ensureAuthToken()) {
    co_return DesktopTunHelperInspection{S::incompatible, failure->toStdString()};
  }
  const auto helper = _findHelper();
  if (!helper) co_return DesktopTunHelperInspection{S::missing, kHelperMissingText};
  try {
    if constexpr (kWindows) {
      co_return inspectWindowsHelperFile(*helper);
    } else {
      co_return inspectLinuxHelper(*helper);
    }
  } catch (const std::exception& e) {
    co_return DesktopTunHelperInspection{S::incompatible,
                                         std::string("无法验证 TUN 提权组件: ") + e.what()};
  }
}

QCoro::Task<std::optional<std::string>> DesktopTunPlatformAdapter::readRouteTable() {
  auto reading = offLoop([] {
    if constexpr (kWindows) {
      return readWindowsRouteTable();
    } else {
      return readLinuxRouteTable();
    }
  });
  co_return co_await std::move(reading);
}

QCoro::Task<std::optional<std::string>> DesktopTunPlatformAdapter::readHelperLogTail() {
  // The helper's own log is not read back.
  co_return std::nullopt;
}

QCoro::Task<bool> DesktopTunPlatformAdapter::isPortOpen(std::uint16_t port) {
  auto probing = offLoop([port] {
    if constexpr (kWindows) {
      return windowsLoopbackPortOpen(port);
    } else {
      return isLoopbackPortOpen(port);
    }
  });
  co_return co_await std::move(probing);
}

QCoro::Task<DesktopTunPortOwner> DesktopTunPlatformAdapter::inspectPortOwner(std::uint16_t port) {
  if constexpr (kWindows) {
    // netstat and tasklist within their 20-second budget; never throws.
    auto probing = offLoop([port] { return inspectWindowsPortOwner(port); });
    co_return co_await std::move(probing);
  } else {
    const auto helper = _findHelper();
    // Without a helper file there is nothing to compare the port's holder with. The answer is then
    // unknown, which verifyPortOwner treats as a failed verification.
    if (!helper) co_return DesktopTunPortOwner::unknown;
    const std::filesystem::path file = *helper;
    const std::filesystem::path work = toPath(workingDirectory_);
    auto inspecting = offLoop([port, file, work] {
      try {
        return inspectHelperPortOwner(port, file, work);
      } catch (...) {
        return DesktopTunPortOwner::unknown;
      }
    });
    co_return co_await std::move(inspecting);
  }
}

QCoro::Task<std::string> DesktopTunPlatformAdapter::describePortOwner(std::uint16_t port) {
  auto describing = offLoop([port] {
    try {
      return describeLinuxPortHolders(findLinuxPortHolders(port));
    } catch (...) {
      return std::string("not readable");
    }
  });
  co_return co_await std::move(describing);
}

QCoro::Task<std::optional<std::string>> DesktopTunPlatformAdapter::exitHelper() {
  const auto helper = _findHelper();
  // The exit command needs the helper file, so a missing file is a failure here. A returned text
  // means failure and none means success.
  if (!helper) co_return std::optional<std::string>(kHelperMissingText);
  const std::filesystem::path file = *helper;
  const std::string work = workingDirectory_.toStdString();
  auto exiting = offLoop([file, work] {
    if constexpr (kWindows) {
      return exitWindowsHelper(toUtf8(file), work);
    } else {
      return exitLinuxHelper(file, work);
    }
  });
  co_return co_await std::move(exiting);
}

QCoro::Task<std::optional<std::string>> DesktopTunPlatformAdapter::helperRequest(
    std::uint16_t port, std::vector<std::string> words) {
  const std::filesystem::path work(workingDirectory_.toStdString());
  // The return type is spelled out because the returns differ in type and could not be deduced
  // together. The token is read anew for each request, so a replaced token file takes effect at
  // the next one; without a token nothing is sent.
  auto asking = offLoop([port, work, words]() -> std::optional<std::string> {
    const auto token = readAuthToken(work);
    if (!token) return std::nullopt;
    return desktop::helperRequest(port, *token, words);
  });
  co_return co_await std::move(asking);
}

DesktopTunOperations DesktopTunPlatformAdapter::operations() {
  // The adapter must already be owned by a shared_ptr, otherwise this throws. Each callback keeps
  // a reference, so the adapter lives as long as a copy of the operations does.
  auto self = shared_from_this();
  DesktopTunOperations ops;
  ops.inspectHelper = [self] { return self->inspectHelper(); };
  ops.readRouteTable = [self] { return self->readRouteTable(); };
  ops.isPortOpen = [self](std::uint16_t port) { return self->isPortOpen(port); };
  ops.inspectPortOwner = [self](std::uint16_t port) { return self->inspectPortOwner(port); };
  ops.describePortOwner = [self](std::uint16_t port) { return self->describePortOwner(port); };
  ops.launchHelper = [self] { return self->launchHelper(); };
  ops.exitHelper = [self] { return self->exitHelper(); };
  ops.readHelperLogTail = [self] { return self->readHelperLogTail(); };
  ops.helperRequest = [self](std::uint16_t port, std::vector<std::string> words) {
    return self->helperRequest(port, std::move(words));
  };
  return ops;
}

}  // namespace velmora::desktop
