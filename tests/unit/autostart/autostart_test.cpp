/*
 * Checks the desktop entry that starts the app at login: where it is placed, what is written, when
 * it counts as enabled, and how a failed write is reported. The tests work on real files in
 * temporary directories. ScopedEnv redirects HOME and XDG_CONFIG_HOME where the default location
 * is wanted, and other tests hand the directory to Autostart directly. The environment has to be
 * set before the Autostart is made.
 */
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/platform/autostart.h"

namespace velmora {
namespace {

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<QString> value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may not survive the
    // following setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // No value unsets the variable, while an empty QString sets it to empty text. The location
    // test needs both.
    if (value) {
      ::setenv(name, value->toLocal8Bit().constData(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// A file that cannot be opened reads as empty, the same as an empty file.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole content. QFile creates no directories, so the parent must exist beforehand.
bool writeAll(const QString& path, const QByteArray& text) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

TEST(Autostart, EntryFollowsXdgConfigHomeElseHomeConfig) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  const QString config = home.path() + QStringLiteral("/xdg");
  struct Case {
    const char* name;
    std::optional<QString> xdg;
    QString expected;
  };
  const Case cases[] = {
      {"set", config, config + QStringLiteral("/autostart/velmora.desktop")},
      {"unset", std::nullopt, home.path() + QStringLiteral("/.config/autostart/velmora.desktop")},
      {"empty", QString(), home.path() + QStringLiteral("/.config/autostart/velmora.desktop")},
      // A relative value is to be ignored, never resolved against the current directory.
      {"relative", QStringLiteral("rel/config"),
       home.path() + QStringLiteral("/.config/autostart/velmora.desktop")},
  };
  const ScopedEnv homeEnv("HOME", home.path());
  for (const auto& c : cases) {
    // Restored at the end of each round, so no case sees the value of the one before.
    const ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(Autostart().entryFile(), c.expected) << c.name;
  }
}

TEST(Autostart, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
  Autostart autostart;
  const QString file = dir.path() + QStringLiteral("/autostart/velmora.desktop");

  EXPECT_FALSE(autostart.isEnabled());
  EXPECT_TRUE(autostart.setEnabled(false));  // nothing to remove is no failure

  ASSERT_TRUE(autostart.setEnabled(true));  // the autostart directory did not exist yet
  EXPECT_TRUE(autostart.isEnabled());
  const QByteArray text = readAll(file);
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << text.toStdString();
  // The leading line break makes the key start its line, so a longer key with the same ending
  // would not match.
  EXPECT_TRUE(text.contains("\nType=Application\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("\nExec=velmora --minimized\n")) << text.toStdString();

  // Switching on again replaces an entry the desktop had disabled.
  ASSERT_TRUE(writeAll(file, "[Desktop Entry]\nExec=velmora --minimized\nHidden=true\n"));
  // The file still exists here, so isEnabled must look at the content and not just at its
  // presence.
  EXPECT_FALSE(autostart.isEnabled());
  ASSERT_TRUE(autostart.setEnabled(true));
  EXPECT_TRUE(autostart.isEnabled());
  EXPECT_EQ(readAll(file), Autostart::entryText());

  ASSERT_TRUE(autostart.setEnabled(false));
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_FALSE(autostart.isEnabled());
}

TEST(Autostart, DesktopSwitchesInTheEntryCount) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  Autostart autostart(dir.path());
  // Created by hand because the entries below are written without setEnabled, which would
  // otherwise make the directory.
  ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/autostart")));
  struct Case {
    const char* text;
    bool enabled;
  };
  // "Hidden = True" shows that blanks around the equals sign and the case of the value do not
  // matter. Either Hidden=true or the GNOME key set to false is enough to switch the entry off,
  // and an entry with neither key is on.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=velmora --minimized\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = True\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      // Keys of another group are not the entry's.
      {"[Desktop Entry]\nExec=velmora\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeAll(autostart.entryFile(), c.text));
    EXPECT_EQ(autostart.isEnabled(), c.enabled) << c.text;
  }
}

TEST(Autostart, FailureToWriteIsReportedAndLeavesItOff) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A file where the autostart directory should be.
  ASSERT_TRUE(writeAll(dir.path() + QStringLiteral("/autostart"), "not a directory"));
  // With a plain file at that path the directory cannot be created, whatever rights the test runs
  // with.
  Autostart autostart(dir.path());
  EXPECT_FALSE(autostart.setEnabled(true));
  EXPECT_FALSE(autostart.isEnabled());
}

}  // namespace
}  // namespace velmora
