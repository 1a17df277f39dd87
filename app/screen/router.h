#pragma once

// Paths to screens, the redirect rules, and the navigation stacks (one top-level stack; the home
// shell keeps one stack per tab).

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "core/util/graph.h"

namespace velmora {

struct RouteMatch {
  QString screen;  // empty when no route matches
  QVariantMap params;
  int branch = -1;  // the shell tab for the four home paths
  bool known() const { return !screen.isEmpty(); }
};

RouteMatch matchRoute(const QString& path);
// Every path matchRoute accepts, from the same table: a family that takes any segment appears
// once as its prefix and ":param" (e.g. "/legal/:type"); one with a closed set, once per value.
QStringList routePatterns();
inline constexpr int kShellBranches = 4;
// "/", "/lines", "/membership", "/account"
QString branchRootPath(int branch);

enum class SessionPhase { loading, error, signedOut, signedIn };

struct RedirectInput {
  bool launchIntroComplete = false;
  bool configurationComplete = false;
  SessionPhase session = SessionPhase::loading;
};

bool isPublicPath(const QString& path);
// Where a navigation to path must go instead, or nothing to stay.
std::optional<QString> redirectFor(const QString& path, const RedirectInput& input);

inline constexpr int kRedirectLimit = 5;

struct Page {
  QString path;
  RouteMatch route;
  QVariant extra;
  int key = 0;  // unique per page, so screens can tell a new page from a kept one
  bool operator==(const Page& o) const { return key == o.key && path == o.path; }
};

struct RouterState {
  std::vector<Page> stack;  // top-level pages; the shell is one page with screen "shell"
  std::array<std::vector<Page>, kShellBranches> branches;
  int branch = 0;
  QString location;
  QString error;  // set when a navigation could not be resolved
  int refreshCount = 0;
  bool operator==(const RouterState& o) const = default;
};

class Router : public StateNotifier<RouterState> {
 public:
  explicit Router(std::function<RedirectInput()> input);

  // Replaces the current location (the stack becomes this one screen).
  void replace(const QString& path, const QVariant& extra = {});
  // Opens a screen on top of the current one, with back navigation.
  void push(const QString& path, const QVariant& extra = {});
  bool pop();
  void selectTab(int index);
  // Evaluates the redirect again for the current location (the refresh signal).
  void refresh();

 private:
  // Follows redirects from path; nothing (and an error state) past the limit.
  std::optional<QString> resolve(const QString& path, QString* error) const;
  Page makePage(const QString& path, const QVariant& extra);
  void show(RouterState next);

  std::function<RedirectInput()> input_;
  int nextKey_ = 1;
};

extern const Value<std::shared_ptr<Router>> routerProvider;

}  // namespace velmora
