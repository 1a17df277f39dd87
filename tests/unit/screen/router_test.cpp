/*
 * Checks navigation in three layers. redirectFor decides whether a path is allowed for the current
 * readiness and session, matchRoute turns a path into a screen, tab branch and parameters, and
 * Router combines them with a stack of open screens. The router reads its input through a
 * callback, so a changed session takes effect in these tests when refresh() is called.
 */
#include <gtest/gtest.h>

#include "screen/router.h"

using namespace velmora;

namespace {
// Both readiness flags set, which leaves the session phase alone to decide the redirect.
RedirectInput ready(SessionPhase session) { return {true, true, session}; }
}  // namespace

// An empty target means the path may stay. Readiness outranks the session: with either flag false,
// even a signed-in user at / is sent to /startup, and a public page such as /legal/privacy is held
// back while the phase is error.
TEST(Router, RedirectRules) {
  struct Case {
    const char* path;
    RedirectInput input;
    std::optional<QString> to;
  } cases[] = {
      // Signed out: only public paths.
      {"/lines", ready(SessionPhase::signedOut), "/welcome"},
      {"/", ready(SessionPhase::signedOut), "/welcome"},
      {"/legal/privacy", ready(SessionPhase::signedOut), std::nullopt},
      {"/terms", ready(SessionPhase::signedOut), std::nullopt},
      {"/auth/forgot", ready(SessionPhase::signedOut), std::nullopt},
      {"/auth/bind", ready(SessionPhase::signedOut), "/welcome"},
      {"/auth/change", ready(SessionPhase::signedOut), "/welcome"},
      {"/startup", ready(SessionPhase::signedOut), "/welcome"},
      // Signed in: away from the welcome and start-up screens.
      {"/welcome", ready(SessionPhase::signedIn), "/"},
      {"/startup", ready(SessionPhase::signedIn), "/"},
      {"/lines", ready(SessionPhase::signedIn), std::nullopt},
      {"/auth/bind", ready(SessionPhase::signedIn), std::nullopt},
      // Not ready: only the start-up screen.
      {"/legal/privacy", ready(SessionPhase::error), "/startup"},
      {"/", ready(SessionPhase::loading), "/startup"},
      {"/startup", ready(SessionPhase::error), std::nullopt},
      {"/", {false, true, SessionPhase::signedIn}, "/startup"},
      {"/", {true, false, SessionPhase::signedIn}, "/startup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redirectFor(c.path, c.input), c.to) << c.path;
  }
}

// Branches 0 to 3 are the tabs, and -1 marks a path outside them. An empty screen means no match,
// as for /auth/nope, where the prefix is known but the mode is not.
TEST(Router, RouteTable) {
  struct Case {
    const char* path;
    const char* screen;
    int branch;
    const char* param;
  } cases[] = {
      {"/", "connection", 0, ""},
      {"/lines", "lines", 1, ""},
      {"/membership", "membership", 2, ""},
      {"/account", "account", 3, ""},
      {"/auth/register", "auth", -1, "register"},
      {"/auth/nope", "", -1, ""},
      {"/legal/terms", "legal", -1, "terms"},
      {"/privacy", "legal", -1, "privacy"},
      {"/business/orders", "business", -1, "orders"},
      {"/business/", "", -1, ""},
      {"/settings/auto-connect", "autoConnect", -1, ""},
      {"/nowhere", "", -1, ""},
  };
  for (const auto& c : cases) {
    const auto m = matchRoute(c.path);
    EXPECT_EQ(m.screen, c.screen) << c.path;
    EXPECT_EQ(m.branch, c.branch) << c.path;
    // Rows with an empty param skip this check, so they say nothing about the parameters.
    if (*c.param) {
      EXPECT_TRUE(m.params.values().contains(QString(c.param))) << c.path;
    }
  }
}

TEST(Router, NavigationStacksAndRefresh) {
  RedirectInput input{false, true, SessionPhase::loading};
  // The callback captures input by reference, so input must outlive the router, and later
  // assignments are seen without building a new one.
  Router router([&] { return input; });
  EXPECT_EQ(router.state().location, "/startup");

  input = ready(SessionPhase::signedOut);
  router.refresh();
  EXPECT_EQ(router.state().location, "/welcome");
  router.push("/legal/terms");
  EXPECT_EQ(router.state().stack.size(), 2u);
  EXPECT_TRUE(router.pop());
  EXPECT_EQ(router.state().location, "/welcome");

  input = ready(SessionPhase::signedIn);
  router.refresh();
  EXPECT_EQ(router.state().location, "/");
  // The redirect from /welcome leaves a single entry, so going back cannot return to the welcome
  // screen.
  ASSERT_EQ(router.state().stack.size(), 1u);
  // Kept to show later that changing tabs reuses this stack entry instead of creating a new one.
  const int shellKey = router.state().stack[0].key;

  // Each tab keeps its own place; re-selecting the current tab changes nothing.
  router.selectTab(3);
  router.push("/settings");
  EXPECT_EQ(router.state().stack.size(), 2u) << "screens outside the shell open over it";
  router.pop();
  router.selectTab(1);
  EXPECT_EQ(router.state().location, "/lines");
  const auto before = router.state();
  router.selectTab(1);
  EXPECT_EQ(router.state(), before);
  // Replacing with a tab's path acts as a tab switch: the branch becomes 2 and the entry keeps its
  // key.
  router.replace("/membership");
  EXPECT_EQ(router.state().branch, 2);
  EXPECT_EQ(router.state().stack[0].key, shellKey) << "switching tabs keeps the shell";

  // Signing out while deep in the shell lands on the welcome screen.
  input = ready(SessionPhase::signedOut);
  // The current path /membership is not public, so the signed-out rule sends it to /welcome.
  router.refresh();
  EXPECT_EQ(router.state().location, "/welcome");
  // refresh() has been called three times by now, and each call has to be counted.
  EXPECT_GT(router.state().refreshCount, 2);
}

TEST(Router, UnknownPathsShowTheErrorScreen) {
  RedirectInput input = ready(SessionPhase::signedIn);
  Router router([&] { return input; });
  router.push("/auth/unknown-mode");
  EXPECT_FALSE(router.state().error.isEmpty());
  // The failed path is kept as the location, with the error set beside it, rather than being
  // redirected.
  EXPECT_EQ(router.state().location, "/auth/unknown-mode");
}
