#pragma once

// The icon names QML code writes as string literals, and the names the kit's icon draws.

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace velmora::testing {

// The keys of OrvikIcon's table of drawings, from the file's text.
QSet<QString> drawnIconNames(const QString& iconQml);

// Literals given to `iconName:` or `icon:` (kit controls and the models feeding them), and to
// `name:` inside an OrvikIcon block, including both arms of a conditional.
QStringList iconNamesUsed(const QString& qml);

}  // namespace velmora::testing
