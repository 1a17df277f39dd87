#pragma once

// The one text lookup of the application.
//
// tr(key) gives the current locale's text of `key` in the "ui" group ("connect" -> "连接"), or,
// for the dotted form ("ui.connect"), the dotted lookup with its fallback to the base locale.
// Anything that is not a known key comes back unchanged, so a failure message written by the
// service shows as written.
//
// QML uses qsTr("connect") (or qsTr("ui.connect")): LocaleController serves the same tables to
// Qt's translation system and re-evaluates those bindings when the language changes.

#include <QString>

class QObject;

namespace velmora {

QString tr(const QString& key);

// The screen-side form; the context only names the caller and does not change the result.
QString tr(const QObject* context, const QString& key);

}  // namespace velmora
