#pragma once

#include <QtCore/QSize>
#include <QtCore/QString>
#include <optional>

namespace velmora {

// VELMORA_SCREENSHOT=<file.png> with VELMORA_ROUTE, VELMORA_WINDOW=<w>x<h>, VELMORA_LOCALE and
// VELMORA_THEME=light|dark: render that screen, save a PNG once it has settled, and exit.
struct ScreenshotRequest {
  QString file;
  QString route = QStringLiteral("/startup");
  QSize window{400, 740};
  QString locale;
  QString theme;  // empty: as stored
};

// Reads the request from the environment; nothing when VELMORA_SCREENSHOT is unset. Throws
// std::invalid_argument with a readable message for a malformed value.
std::optional<ScreenshotRequest> screenshotRequestFromEnvironment();
QSize parseWindowSize(const QString& text);  // "1100x700"; invalid size when malformed

}  // namespace velmora
