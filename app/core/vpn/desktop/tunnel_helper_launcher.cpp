/*
 * Turns a request to start the tunnel helper into a reply map. The provider at the end builds a
 * launcher around the operations from systemLinuxLauncherOps, and startTunnelHelper passes them to
 * handleLinuxStartTunnelHelper on a worker thread. That function works through the request, the
 * helper file, the working directory and the control port, and only a request that gets past them
 * all reaches startElevated. Refusals and failures come back as replies too, so a caller reads the
 * status instead of catching exceptions.
 */
#include "core/vpn/desktop/tunnel_helper_launcher.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <cerrno>
#include <string_view>

#include <qcoro/qcorofuture.h>

#include "core/vpn/desktop/linux_helper_owner.h"
#include "core/vpn/desktop/portable/helper_launch.h"
#include "core/vpn/desktop/portable/linux_adapter.h"
#include "core/vpn/desktop/portable/process_runner.h"
#include "velmora/build_settings.h"

namespace velmora::desktop {

Q_LOGGING_CATEGORY(lcHelperLauncher, "velmora.desktoptun.launcher")

std::optional<std::string> unprotectedHelperReason(const std::filesystem::path& helper,
                                                   const LstatFunction& lstatPath) {
  // parent_path() below only cuts text, so the path must already be in normal form for the walk to
  // visit the real parents: /opt/app/../x normalises to /opt/x, differs and is refused.
  // has_filename() turns away a path that ends in a slash.
  if (!helper.is_absolute() || !helper.has_filename() || helper.lexically_normal() != helper) {
    return helper.string() + " is not an absolute plain path";
  }
  // Upwards from the file: whoever may write to any of these could put another program there.
  std::filesystem::path current = helper;
  // True for the first pass only: the helper itself must be a regular file, everything above it a
  // directory.
  bool file = true;
  while (true) {
    const std::string name = current.string();
    // Without an lstat function nothing can be examined, so the helper is refused.
    const std::optional<struct ::stat> st = lstatPath ? lstatPath(current) : std::nullopt;
    if (!st) return name + " cannot be examined";
    if (S_ISLNK(st->st_mode)) return name + " is a symbolic link";
    if (file ? !S_ISREG(st->st_mode) : !S_ISDIR(st->st_mode)) {
      return name + (file ? " is not a regular file" : " is not a directory");
    }
    if (st->st_uid != 0) return name + " is not owned by root";
    // Mode 0755 passes; 0775 still has the group bit 0020 and is refused. The sticky bit makes no
    // difference, so a directory with mode 1777 is refused as well.
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return name + " is writable by group or others";
    // The root directory gets the same checks before the walk ends here. It is its own parent, so
    // without this test the loop would not stop. For /opt/app/helper the order is the file,
    // /opt/app, /opt, /.
    if (current == current.root_path()) return std::nullopt;
    current = current.parent_path();
    file = false;
  }
}

// An empty message or a zero code leaves its key out, so a reader of the reply can count on status
// alone.
QVariantMap tunnelHelperReplyMap(const QString& status, const QString& message, qint64 errorCode) {
  QVariantMap reply;
  reply.insert(QStringLiteral("status"), status);
  if (!message.isEmpty()) reply.insert(QStringLiteral("message"), message);
  if (errorCode != 0) reply.insert(QStringLiteral("errorCode"), errorCode);
  return reply;
}

QVariantMap handleLinuxStartTunnelHelper(const QVariantMap& request, const LinuxLauncherOps& ops,
                                         std::uint16_t port) {
  const QString failed = QStringLiteral("failed");
  const auto value = request.constFind(QStringLiteral("workingDirectory"));
  if (value == request.constEnd()) {
    return tunnelHelperReplyMap(failed, QStringLiteral("workingDirectory is required"));
  }
  // The directory reaches the helper's command line and its token path: only a plain absolute
  // path is taken.
  const QString directory = value->typeId() == QMetaType::QString ? value->toString() : QString();
  // A value of another type is not converted: it arrives here as an empty string. U+FFFD is what
  // Qt puts in place of bytes it could not decode, so a path holding it may no longer name the
  // directory that was meant.
  if (directory.isEmpty() || directory.contains(QLatin1Char('"')) || directory.contains(QChar(0)) ||
      !directory.startsWith(QLatin1Char('/')) || directory.contains(QChar(0xFFFD))) {
    return tunnelHelperReplyMap(failed, QStringLiteral("workingDirectory is invalid"));
  }
  const std::filesystem::path helper = ops.helperFile();
  // defaultHelperFile gives an empty path when it cannot tell where the program lies; that case is
  // tested first, so isRegularFile is not asked about it.
  if (helper.empty() || !ops.isRegularFile(helper)) {
    return tunnelHelperReplyMap(QStringLiteral("missing"),
                                QStringLiteral("Linux TUN helper is missing"), ENOENT);
  }
  if (const auto reason = unprotectedHelperReason(helper, ops.lstatPath)) {
    if (!ops.allowUnprotectedHelper) {
      return tunnelHelperReplyMap(
          failed,
          QStringLiteral("%1: %2").arg(QLatin1String(kUnprotectedHelperMessage),
                                       QString::fromStdString(*reason)),
          EPERM);
    }
    qCWarning(lcHelperLauncher).noquote()
        << "dev build: starting a tunnel helper that others than root could replace:"
        << QString::fromStdString(*reason);
  }
  if (ops.inspectHelper(helper).status != DesktopTunHelperInspectionStatus::ready) {
    return tunnelHelperReplyMap(failed,
                                QStringLiteral("Linux TUN helper is not a program for "
                                               "this machine"),
                                ENOEXEC);
  }
  const std::filesystem::path workDir(directory.toStdString());
  if (!ops.isDirectory(workDir)) {
    return tunnelHelperReplyMap(failed, QStringLiteral("workingDirectory does not exist"), ENOENT);
  }
  // No value means the port is free and the start goes ahead. A helper that already listens is
  // reported without a second start; every other owner value refuses with EADDRINUSE.
  if (const auto owner = ops.portOwner(port, workDir)) {
    if (*owner == DesktopTunPortOwner::helper) {
      return tunnelHelperReplyMap(QStringLiteral("alreadyRunning"));
    }
    return tunnelHelperReplyMap(failed, QStringLiteral("Port %1 is already occupied").arg(port),
                                EADDRINUSE);
  }
  const DesktopTunHelperLaunchResult started = ops.startElevated(helper, directory.toStdString());
  const QString message = QString::fromStdString(started.message.value_or(std::string()));
  const qint64 code = started.errorCode.value_or(0);
  // The first two outcomes drop the launch message and code. A failed launch leaves the switch for
  // the return below, which passes both on.
  switch (started.status) {
    case DesktopTunHelperLaunchStatus::started:
      return tunnelHelperReplyMap(QStringLiteral("started"));
    case DesktopTunHelperLaunchStatus::alreadyRunning:
      return tunnelHelperReplyMap(QStringLiteral("alreadyRunning"));
    case DesktopTunHelperLaunchStatus::cancelled:
      return tunnelHelperReplyMap(QStringLiteral("cancelled"), message, code);
    case DesktopTunHelperLaunchStatus::missing:
      return tunnelHelperReplyMap(QStringLiteral("missing"), message, code);
    case DesktopTunHelperLaunchStatus::failed:
      break;
  }
  return tunnelHelperReplyMap(failed, message, code);
}

std::filesystem::path defaultHelperFile() {
  if (const std::string_view installed(build::kHelperPath); !installed.empty()) {
    return std::filesystem::path(installed);
  }
  const QString dir = QCoreApplication::applicationDirPath();
  if (dir.isEmpty()) return {};
  // canonicalFilePath() resolves symbolic links, which unprotectedHelperReason would otherwise
  // refuse on its way up. It gives an empty string when the directory cannot be resolved, and the
  // path is then used as it was.
  const QString canonical = QFileInfo(dir).canonicalFilePath();
  return std::filesystem::path((canonical.isEmpty() ? dir : canonical).toStdString()) /
         kPosixHelperFileName;
}

LinuxLauncherOps systemLinuxLauncherOps(std::filesystem::path helperFile) {
  LinuxLauncherOps ops;
  ops.helperFile = [helperFile] { return helperFile; };
  ops.isRegularFile = [](const std::filesystem::path& p) {
    // The error_code overload answers false instead of throwing, so a path that cannot be examined
    // ends in the ordinary "missing" reply.
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  ops.lstatPath = [](const std::filesystem::path& p) -> std::optional<struct ::stat> {
    struct ::stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return st;
  };
  ops.allowUnprotectedHelper = std::string_view(build::kAppEnv) == "dev";
  ops.inspectHelper = [](const std::filesystem::path& p) { return inspectLinuxHelper(p); };
  ops.isDirectory = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
  };
  ops.portOwner = [helperFile](std::uint16_t port, const std::filesystem::path& workingDirectory)
      -> std::optional<DesktopTunPortOwner> {
    // A closed port settles the question here, so the owner is inspected only when something
    // listens.
    if (!isLoopbackPortOpen(port)) return std::nullopt;
    // A listener that cannot be verified as our helper is treated as occupying the port.
    return inspectHelperPortOwner(port, helperFile, workingDirectory);
  };
  ops.startElevated = [](const std::filesystem::path& helper, const std::string& workingDirectory) {
    const auto argv =
        buildLinuxHelperLaunchCommand(helper.string(), workingDirectory, ::geteuid() == 0);
    // An exception from the runner becomes a failed result without an error code, so the reply
    // then carries no errorCode.
    try {
      // The helper detaches once it holds the port; pkexec waits for the user at most this long.
      const auto result =
          runDesktopTunProcess(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()),
                               std::chrono::seconds(120), true);
      return interpretLinuxHelperLaunch(result);
    } catch (const std::exception& e) {
      return DesktopTunHelperLaunchResult{
          DesktopTunHelperLaunchStatus::failed,
          std::string("Unable to start Linux TUN helper: ") + e.what(), std::nullopt};
    }
  };
  return ops;
}

LinuxTunnelHelperLauncher::LinuxTunnelHelperLauncher(LinuxLauncherOps ops, std::uint16_t port)
    : ops_(std::make_shared<const LinuxLauncherOps>(std::move(ops))), port_(port) {}

QCoro::Task<QVariantMap> LinuxTunnelHelperLauncher::startTunnelHelper(QVariantMap request) {
  // The worker gets its own share of the operations and copies of the port and request, and does
  // not touch this. The launcher may therefore be destroyed while pkexec still waits for the user.
  auto ops = ops_;
  const std::uint16_t port = port_;
  QFuture<QVariantMap> running = QtConcurrent::run([ops, port, request] {
    // Caught inside the worker so that the future always carries a map. An operation left unset,
    // for example, throws std::bad_function_call and ends as a "failed" reply.
    try {
      return handleLinuxStartTunnelHelper(request, *ops, port);
    } catch (const std::exception& e) {
      return tunnelHelperReplyMap(QStringLiteral("failed"), QString::fromUtf8(e.what()));
    }
  });
  co_return co_await std::move(running);
}

const Value<std::shared_ptr<TunnelHelperLauncher>> tunnelHelperLauncherProvider(
    "tunnelHelperLauncherProvider", [](Ref&) -> std::shared_ptr<TunnelHelperLauncher> {
      return std::make_shared<LinuxTunnelHelperLauncher>(
          systemLinuxLauncherOps(defaultHelperFile()));
    });

}  // namespace velmora::desktop
