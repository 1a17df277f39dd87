/*
 * Turns the screenshot environment variables into a checked request. An absent or empty file name
 * means no request, and the other variables are then not looked at. Otherwise the route, window
 * and theme are checked in that order, and the first bad value throws.
 */
#include "startup/screenshot.h"

#include <QtCore/QRegularExpression>
#include <stdexcept>

namespace velmora {

QSize parseWindowSize(const QString& text) {
  // Two to five digits on each side of a lowercase x, with nothing else around: "1100x700" gives
  // 1100 by 700, while "9x700" gives an invalid size.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("(\\d{2,5})x(\\d{2,5})")));
  const auto m = pattern.match(text.trimmed());
  if (!m.hasMatch()) return {};
  return {m.captured(1).toInt(), m.captured(2).toInt()};
}

std::optional<ScreenshotRequest> screenshotRequestFromEnvironment() {
  const QString file = qEnvironmentVariable("VELMORA_SCREENSHOT");
  if (file.isEmpty()) return std::nullopt;
  ScreenshotRequest r;
  r.file = file;
  // Set but empty replaces the default route and so fails the check below; unset keeps "/startup".
  if (qEnvironmentVariableIsSet("VELMORA_ROUTE")) r.route = qEnvironmentVariable("VELMORA_ROUTE");
  if (!r.route.startsWith(QLatin1Char('/'))) {
    throw std::invalid_argument("VELMORA_ROUTE must be a path such as /startup");
  }
  if (qEnvironmentVariableIsSet("VELMORA_WINDOW")) {
    r.window = parseWindowSize(qEnvironmentVariable("VELMORA_WINDOW"));
    // The pattern alone admits sizes such as 150x740, which the lower limit of 200 rejects here.
    if (!r.window.isValid() || r.window.width() < 200 || r.window.height() < 200) {
      throw std::invalid_argument("VELMORA_WINDOW must look like 400x740 (at least 200x200)");
    }
  }
  // Passed on unchecked; empty when unset.
  r.locale = qEnvironmentVariable("VELMORA_LOCALE");
  r.theme = qEnvironmentVariable("VELMORA_THEME");
  if (!r.theme.isEmpty() && r.theme != QLatin1String("light") && r.theme != QLatin1String("dark")) {
    throw std::invalid_argument("VELMORA_THEME must be light or dark");
  }
  return r;
}

}  // namespace velmora
