/*
 * Turns a path into a screen and keeps the navigation state that the screens are drawn from. A
 * navigation first follows the redirect rules to a final path, then matches it against the route
 * tables, and then publishes a changed copy of the state. Home paths go into a tab's own stack
 * under one shared shell page, while other paths go on the top-level stack. The provider at the
 * end feeds the rules with session and launch state and has the router check its location again
 * when either changes.
 */
#include "screen/router.h"

#include <QtCore/QStringList>

#include "core/app_providers.h"
#include "core/session_providers.h"

namespace velmora {

namespace {

const QStringList kAuthModes{"login", "register", "code", "forgot", "bind", "change"};

struct Fixed {
  const char* path;
  const char* screen;
};
const Fixed kFixedRoutes[] = {
    {"/startup", "startup"},
    {"/welcome", "welcome"},
    {"/agreements", "agreements"},
    {"/settings", "settings"},
    {"/security-check", "securityCheck"},
    {"/settings/privacy-center", "privacyCenter"},
    {"/settings/auto-connect", "autoConnect"},
    {"/activity", "activity"},
};

// The position here is the branch number: it links a path to the screen name at the same place in
// the next array and to the tab's stack in RouterState::branches.
const char* const kBranchPaths[kShellBranches] = {"/", "/lines", "/membership", "/account"};
const char* const kBranchScreens[kShellBranches] = {"connection", "lines", "membership", "account"};

// Documents with a path of their own: the legal screen with that type.
const char* const kLegalShortcuts[] = {"/terms", "/privacy"};

// Paths of one segment after a prefix, passed to the screen as params[param].
struct Family {
  const char* prefix;
  const char* screen;
  const char* param;
  const QStringList* values;  // the only segments accepted; null: any
};
const Family kFamilies[] = {
    {"/auth/", "auth", "mode", &kAuthModes},
    {"/legal/", "legal", "type", nullptr},
    {"/business/", "business", "kind", nullptr},
};

// One non-empty path segment after prefix, e.g. "/auth/" + "login".
std::optional<QString> segmentAfter(const QString& path, const QString& prefix) {
  // With "/auth/" as prefix, "/auth/login" gives "login", while "/auth/" and "/auth/login/x" give
  // nothing.
  if (!path.startsWith(prefix)) return std::nullopt;
  const QString rest = path.mid(prefix.size());
  if (rest.isEmpty() || rest.contains(QLatin1Char('/'))) return std::nullopt;
  return rest;
}

}  // namespace

QString branchRootPath(int branch) {
  return branch >= 0 && branch < kShellBranches ? QString::fromLatin1(kBranchPaths[branch])
                                                : QString();
}

RouteMatch matchRoute(const QString& rawPath) {
  // The query takes no part in matching and is not passed on in params: "/lines?x=1" matches as
  // "/lines".
  const QString path = rawPath.section(QLatin1Char('?'), 0, 0);
  RouteMatch m;
  for (int i = 0; i < kShellBranches; ++i) {
    if (path == QLatin1String(kBranchPaths[i])) {
      m.screen = QString::fromLatin1(kBranchScreens[i]);
      m.branch = i;
      return m;
    }
  }
  for (const auto& f : kFixedRoutes) {
    if (path == QLatin1String(f.path)) {
      m.screen = QString::fromLatin1(f.screen);
      return m;
    }
  }
  for (const char* shortcut : kLegalShortcuts) {
    if (path == QLatin1String(shortcut)) {
      m.screen = QStringLiteral("legal");
      // Dropping the slash turns "/terms" into type "terms", the same match that "/legal/terms"
      // gives.
      m.params[QStringLiteral("type")] = path.mid(1);
      return m;
    }
  }
  for (const auto& f : kFamilies) {
    const auto segment = segmentAfter(path, QString::fromLatin1(f.prefix));
    if (!segment) continue;
    // A segment outside the closed set ends the search with an unknown route, so "/auth/other" has
    // no screen.
    if (f.values && !f.values->contains(*segment)) return {};
    m.screen = QString::fromLatin1(f.screen);
    m.params[QString::fromLatin1(f.param)] = *segment;
    return m;
  }
  return {};
}

QStringList routePatterns() {
  QStringList out;
  for (const char* path : kBranchPaths) out << QString::fromLatin1(path);
  for (const auto& f : kFixedRoutes) out << QString::fromLatin1(f.path);
  for (const char* path : kLegalShortcuts) out << QString::fromLatin1(path);
  for (const auto& f : kFamilies) {
    const QString prefix = QString::fromLatin1(f.prefix);
    if (f.values) {
      for (const QString& v : *f.values) out << prefix + v;
    } else {
      out << prefix + QLatin1Char(':') + QString::fromLatin1(f.param);
    }
  }
  return out;
}

bool isPublicPath(const QString& path) {
  static const QStringList kPublic{"/welcome",     "/auth/login", "/auth/register", "/auth/code",
                                   "/auth/forgot", "/terms",      "/privacy"};
  // Compares the path as given, so the caller must cut off a query first, as resolve does.
  return kPublic.contains(path) || path.startsWith(QLatin1String("/legal/"));
}

std::optional<QString> redirectFor(const QString& path, const RedirectInput& in) {
  // A session error counts as not ready, just like loading, so both keep the user on "/startup".
  const bool ready = in.launchIntroComplete && in.configurationComplete &&
                     in.session != SessionPhase::loading && in.session != SessionPhase::error;
  if (!ready) {
    if (path == QLatin1String("/startup")) return std::nullopt;
    return QStringLiteral("/startup");
  }
  const bool signedIn = in.session == SessionPhase::signedIn;
  // "/startup" is not public, so once loading ends without a session this line also moves the user
  // on from there to "/welcome".
  if (!signedIn && !isPublicPath(path)) return QStringLiteral("/welcome");
  if (signedIn && (path == QLatin1String("/welcome") || path == QLatin1String("/startup"))) {
    return QStringLiteral("/");
  }
  return std::nullopt;
}

Router::Router(std::function<RedirectInput()> input) : input_(std::move(input)) {
  // The first location is "/"; the redirect decides where that really is.
  replace(QStringLiteral("/"));
}

std::optional<QString> Router::resolve(const QString& path, QString* error) const {
  // Read once, so every step of the chain is judged by the same session and launch state.
  const RedirectInput in = input_();
  QString current = path;
  for (int followed = 0;; ++followed) {
    auto next = redirectFor(current.section(QLatin1Char('?'), 0, 0), in);
    // Only the tested copy loses its query; the path returned still has it. Signed out, "/"
    // becomes "/welcome", which is public and ends the loop on the second pass.
    if (!next) return current;
    // Five redirects are followed; needing a sixth is the error.
    if (followed == kRedirectLimit) {
      *error = QStringLiteral("too many redirects from ") + path;
      return std::nullopt;
    }
    current = *next;
  }
}

Page Router::makePage(const QString& path, const QVariant& extra) {
  Page p;
  p.path = path;
  p.route = matchRoute(path);
  p.extra = extra;
  // A new key on every call makes two pages with the same path compare unequal, so opening a path
  // again counts as a new page.
  p.key = nextKey_++;
  return p;
}

void Router::show(RouterState next) {
  // The count comes from the live state, whatever the caller's copy holds. That is why refresh
  // raises it through setState and not through here.
  next.refreshCount = state().refreshCount;
  setState(std::move(next));
}

void Router::replace(const QString& path, const QVariant& extra) {
  RouterState next = state();
  next.error.clear();
  QString error;
  const auto target = resolve(path, &error);
  if (!target) {
    // The stack and location stay as they were; only the error tells that the navigation failed.
    next.error = error;
    show(std::move(next));
    return;
  }
  Page page = makePage(*target, extra);
  if (!page.route.known()) {
    next.error = QStringLiteral("no screen for ") + *target;
    next.location = *target;
    // The page goes on the stack even without a screen: its screen name is empty and the error
    // names the path.
    next.stack = {page};
    show(std::move(next));
    return;
  }
  if (page.route.branch >= 0) {
    Page shell = makePage(*target, {});
    shell.route.screen = QStringLiteral("shell");
    // The shell page stays the same while only the tab changes.
    if (!next.stack.empty() && next.stack.front().route.screen == QLatin1String("shell")) {
      shell = next.stack.front();
    }
    // Pages above the shell are dropped. Below, only the target tab's stack is reset to one page;
    // the other tabs keep theirs.
    next.stack = {shell};
    next.branch = page.route.branch;
    next.branches[page.route.branch] = {page};
  } else {
    next.stack = {page};
  }
  next.location = *target;
  show(std::move(next));
}

void Router::push(const QString& path, const QVariant& extra) {
  QString error;
  const auto target = resolve(path, &error);
  // Any difference means a redirect took place, because resolve returns an accepted path
  // unchanged.
  if (!target || *target != path) {
    // A redirected push is a replacement by the redirect's target.
    if (target) {
      replace(*target, extra);
    } else {
      RouterState next = state();
      next.error = error;
      show(std::move(next));
    }
    return;
  }
  Page page = makePage(path, extra);
  // A home path belongs in its tab's stack and must not lie above the shell as a page of its own.
  if (page.route.branch >= 0) {
    replace(path, extra);
    return;
  }
  RouterState next = state();
  // An unknown path is still pushed, so pop can leave it again; a known one clears an earlier
  // error.
  next.error = page.route.known() ? QString() : QStringLiteral("no screen for ") + path;
  next.stack.push_back(page);
  next.location = path;
  show(std::move(next));
}

bool Router::pop() {
  RouterState next = state();
  // Top-level pages go first, then those of the current tab. The last page is never removed, and
  // false tells the caller that there was nothing to go back to.
  if (next.stack.size() > 1) {
    next.stack.pop_back();
  } else if (!next.stack.empty() && next.stack.front().route.screen == QLatin1String("shell") &&
             next.branches[next.branch].size() > 1) {
    next.branches[next.branch].pop_back();
  } else {
    return false;
  }
  // The stack cannot be empty here, since both branches above leave at least one page on it.
  const Page& top = next.stack.back();
  next.location = top.route.screen == QLatin1String("shell")
                      ? next.branches[next.branch].back().path
                      : top.path;
  next.error.clear();
  show(std::move(next));
  return true;
}

void Router::selectTab(int index) {
  if (index < 0 || index >= kShellBranches || index == state().branch) return;
  RouterState next = state();
  // A tab gets its root page on the first visit; later visits find the pages, and their keys, as
  // they were left.
  if (next.branches[index].empty()) next.branches[index] = {makePage(branchRootPath(index), {})};
  next.branch = index;
  next.location = next.branches[index].back().path;
  show(std::move(next));
}

void Router::refresh() {
  RouterState counted = state();
  // Makes the state differ from the previous one even when the location stays.
  ++counted.refreshCount;
  setState(counted);
  QString error;
  const auto target = resolve(state().location, &error);
  // If resolving failed, replace runs into the same failure for the current location and records
  // the error in the state.
  if (!target || *target != state().location) replace(target.value_or(state().location));
}

namespace {
SessionPhase sessionPhaseOf(const SessionState& s) {
  // Tested before loading, so a state that is both counts as an error.
  if (s.hasError()) return SessionPhase::error;
  if (s.isLoading()) return SessionPhase::loading;
  // Data can be present and still hold no session, which means signed out; both levels must be
  // filled for signedIn.
  return s.data && s.data->has_value() ? SessionPhase::signedIn : SessionPhase::signedOut;
}
}  // namespace

const Value<std::shared_ptr<Router>> routerProvider("routerProvider", [](Ref& ref) {
  Graph& graph = ref.graph();
  const bool configComplete = ref.read(configProvider).missingConfiguration().isEmpty();
  auto router = std::make_shared<Router>([&graph, configComplete] {
    RedirectInput in;
    in.launchIntroComplete = graph.read(launchIntroCompleteProvider);
    in.configurationComplete = configComplete;
    // A build without configuration never restores a session: no network is tried.
    in.session =
        configComplete ? sessionPhaseOf(graph.read(sessionProvider)) : SessionPhase::loading;
    return in;
  });
  // The refresh signal: every change of the session or of the launch state.
  std::weak_ptr<Router> weak = router;
  // The weak pointer keeps the subscriptions from holding the router alive.
  auto onChange = [weak](const auto&) {
    if (auto r = weak.lock()) r->refresh();
  };
  auto a = std::make_shared<Subscription>(graph.listen(launchIntroCompleteProvider, onChange));
  std::shared_ptr<Subscription> b;
  if (configComplete) {
    b = std::make_shared<Subscription>(graph.listen(sessionProvider, onChange));
  }
  ref.onDispose([a, b] {
    a->cancel();
    if (b) b->cancel();
  });
  return router;
});

}  // namespace velmora
