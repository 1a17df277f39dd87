#pragma once

#include <QtCore/QString>
#include <functional>

namespace velmora {

class Graph;

// Screenshots never touch the user's stored session. Public routes draw signed out without a
// service; other routes keep their token in memory and sign in as a new guest with the
// configured service (startScreenshotSession), so the screen shows what that service answers.
// Except for "/startup" the launch is already done.
std::function<void(Graph&)> screenshotOverrides(const QString& route);

// Opens the route once the screenshot's session is ready; done(ok) runs then (ok false when the
// guest sign-in failed: the route is drawn signed out).
void startScreenshotSession(Graph& graph, const QString& route, std::function<void(bool)> done);

// Whether the router lets a signed-out user see this path.
bool screenshotRouteIsPublic(const QString& route);

}  // namespace velmora
