/*
 * Turns start-at-login on and off by writing or deleting one desktop entry, and reads the setting
 * back from that same file. Nothing is cached, so the file is the only state, and both directions
 * find it through entryFile(). Reading looks at single keys rather than comparing with
 * entryText(), so an entry edited by another program is judged by what it says.
 */
#include "core/platform/autostart.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSaveFile>

namespace velmora {

Q_LOGGING_CATEGORY(lcAutostart, "velmora.autostart")

namespace {

// The value of `key` in the [Desktop Entry] group; empty when absent.
QByteArray desktopEntryValue(const QByteArray& text, const QByteArray& key) {
  bool inEntry = false;
  for (const QByteArray& raw : text.split('\n')) {
    const QByteArray line = raw.trimmed();
    if (line.startsWith('[')) {
      // Each group header sets the flag anew, so a key of the same name in a later group is not
      // taken for the entry's own.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    const qsizetype eq = line.indexOf('=');
    // The first match wins, and both sides are trimmed: "Hidden = true" yields "true". A line with
    // no '=' or nothing before it is skipped.
    if (eq > 0 && line.left(eq).trimmed() == key) return line.mid(eq + 1).trimmed();
  }
  return {};
}

}  // namespace

Autostart::Autostart(QString configHome) : configHome_(std::move(configHome)) {}

QString Autostart::configHome() const {
  if (!configHome_.isEmpty()) return configHome_;
  // XDG ignores a relative XDG_CONFIG_HOME.
  const QString fromEnvironment = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!fromEnvironment.isEmpty() && QDir::isAbsolutePath(fromEnvironment)) return fromEnvironment;
  return QDir::homePath() + QStringLiteral("/.config");
}

QString Autostart::entryFile() const {
  return QDir::cleanPath(configHome() + QStringLiteral("/autostart/velmora.desktop"));
}

QByteArray Autostart::entryText() {
  return QByteArrayLiteral(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velmora\n"
      "Comment=Start Velmora in the tray at login\n"
      "Exec=velmora --minimized\n"
      "Icon=app.velmora.Velmora\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n");
}

bool Autostart::isEnabled() const {
  QFile file(entryFile());
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = file.read(64 * 1024);
  if (desktopEntryValue(text, "Hidden").toLower() == "true") return false;
  // An absent key reads as empty, which is not "false", so an entry without it counts as enabled.
  return desktopEntryValue(text, "X-GNOME-Autostart-enabled").toLower() != "false";
}

bool Autostart::setEnabled(bool enabled) {
  const QString path = entryFile();
  if (!enabled) {
    // exists() follows links and reports a dangling one as absent; the second test lets such a
    // link be removed too.
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) return true;
    if (QFile::remove(path)) return true;
    qCWarning(lcAutostart).noquote() << "cannot remove the autostart entry" << path;
    return false;
  }
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    qCWarning(lcAutostart).noquote() << "cannot create the autostart directory of" << path;
    return false;
  }
  // Written whole or not at all: a half entry could start something else at login.
  QSaveFile file(path);
  const QByteArray text = entryText();
  // A short write returns before commit(), so an entry already at the path stays as it was.
  if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() ||
      !file.commit()) {
    qCWarning(lcAutostart).noquote()
        << "cannot write the autostart entry" << path << ":" << file.errorString();
    return false;
  }
  return true;
}

}  // namespace velmora
