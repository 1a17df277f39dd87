#pragma once

// Start at login through the XDG autostart directory: the entry
// $XDG_CONFIG_HOME/autostart/velmora.desktop (~/.config when the variable is unset or relative)
// starts `velmora --minimized` when the user's session begins.

#include <QtCore/QString>

namespace velmora {

class Autostart {
 public:
  // `configHome` empty: resolved from the environment at each call.
  explicit Autostart(QString configHome = {});

  // The entry's path.
  QString entryFile() const;
  // The entry exists and the desktop has not been told to skip it (Hidden=true, or GNOME's
  // X-GNOME-Autostart-enabled=false, which the desktop's own settings write).
  bool isEnabled() const;
  // Writes or removes the entry; false (with a logged warning) when that failed.
  bool setEnabled(bool enabled);

  // The entry as written.
  static QByteArray entryText();

 private:
  QString configHome() const;

  QString configHome_;
};

}  // namespace velmora
