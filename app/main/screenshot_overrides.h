#pragma once

#include <QtCore/QString>
#include <functional>

namespace velmora {

class Graph;

// Screenshots draw a screen without a service: a fixed session (signed out for the public
// routes, a signed-in guest elsewhere) and, except for "/startup", the launch already done.
std::function<void(Graph&)> screenshotOverrides(const QString& route);

// Whether the router lets a signed-out user see this path.
bool screenshotRouteIsPublic(const QString& route);

}  // namespace velmora
