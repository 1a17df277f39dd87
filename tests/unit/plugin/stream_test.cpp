/*
 * Checks the plugin's stream type through StreamController, the StreamController::stream() handle
 * and the Subscription that listen() returns. Values added to a controller reach its active
 * listeners in the order they subscribed, and within the add call itself. A replayed value arrives
 * only after the event loop runs, so those checks drain events first. Shared controllers take
 * hooks that follow the number of listeners, and the tests count hook runs to pin down cancelling,
 * closing and re-entry from inside a callback.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <vector>

#include "qx_singbox_plugin/core/stream.h"
#include "sync_await.h"

namespace velmora::singbox {
namespace {

using testing::waitUntil;

void drainEvents() {
  // Several passes, so that work posted during one pass is still handled before the checks.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

TEST(StreamTest, ReplayingHandsTheLatestValueToNewListenersLater) {
  auto controller = StreamController<int>::replaying(1);
  std::vector<int> first;
  auto a = controller.stream().listen([&](const int& v) { first.push_back(v); });
  EXPECT_TRUE(first.empty()) << "replay must not run inside listen";
  drainEvents();
  EXPECT_EQ(first, std::vector<int>{1});

  controller.add(2);
  // This listener joins after 2 was added, so only the replay can bring it the value.
  std::vector<int> second;
  auto b = controller.stream().listen([&](const int& v) { second.push_back(v); });
  drainEvents();
  EXPECT_EQ(second, std::vector<int>{2});

  // A newer value that reaches the listener before its replay supersedes the replay.
  std::vector<int> third;
  auto c = controller.stream().listen([&](const int& v) { third.push_back(v); });
  controller.add(3);
  drainEvents();
  EXPECT_EQ(third, std::vector<int>{3});
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3}));

  // Errors pass through, are not replayed and do not end the stream.
  QStringList errors;
  auto d = controller.stream().listen([](const int&) {}, [&](const QString& e) { errors << e; });
  controller.addError(QStringLiteral("bad"));
  controller.add(4);
  std::vector<int> fourth;
  // Joins after both the error and the 4: the replay brings it 4, while errors keeps the single
  // entry that the earlier listener recorded.
  auto e = controller.stream().listen([&](const int& v) { fourth.push_back(v); },
                                      [&](const QString& e) { errors << e; });
  drainEvents();
  EXPECT_EQ(errors, QStringList{QStringLiteral("bad")});
  EXPECT_EQ(fourth, std::vector<int>{4});
}

TEST(StreamTest, SharedRunsHooksForFirstListenerAndLastCancel) {
  int started = 0;
  int stopped = 0;
  auto controller = StreamController<int>::shared([&] { ++started; }, [&] { ++stopped; });
  auto a = controller.stream().listen([](const int&) {});
  auto b = controller.stream().listen([](const int&) {});
  EXPECT_EQ(started, 1);
  a.cancel();
  // Cancelling twice must count once; otherwise the stop hook would run while b still listens.
  a.cancel();
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(a.isActive());
  EXPECT_TRUE(b.isActive());
  b.cancel();
  EXPECT_EQ(stopped, 1);

  // A new first listener starts it again; the destructor of a subscription cancels.
  {
    auto c = controller.stream().listen([](const int&) {});
    EXPECT_EQ(started, 2);
  }
  EXPECT_EQ(stopped, 2);

  // Closing ends listeners without the stop hook.
  bool done = false;
  auto d = controller.stream().listen([](const int&) {}, {}, [&] { done = true; });
  controller.close();
  EXPECT_TRUE(done);
  EXPECT_FALSE(d.isActive());
  EXPECT_EQ(started, 3);
  EXPECT_EQ(stopped, 2);
  controller.add(1);

  bool lateDone = false;
  // Listening to a closed controller gives an inactive subscription at once, yet the done callback
  // still arrives, so a late caller is not left waiting.
  auto late =
      controller.stream().listen([](const int&) { ADD_FAILURE(); }, {}, [&] { lateDone = true; });
  EXPECT_FALSE(late.isActive());
  EXPECT_TRUE(waitUntil([&] { return lateDone; }));
}

TEST(StreamTest, ListenersMayCancelAndCloseDuringDelivery) {
  auto controller = StreamController<int>::shared();
  std::vector<int> seenB;
  // Declared before a so that a's handler can capture it by reference; it is assigned only once a
  // has subscribed, which puts a first in delivery order.
  Subscription b;
  auto a = controller.stream().listen([&](const int& v) {
    if (v == 2) b.cancel();
  });
  b = controller.stream().listen([&](const int& v) { seenB.push_back(v); });
  controller.add(1);
  controller.add(2);  // a cancels b before b's turn
  controller.add(3);
  EXPECT_EQ(seenB, std::vector<int>{1});

  std::vector<int> seenC;
  auto closer = controller.stream().listen([&](const int& v) {
    if (v == 4) controller.close();
  });
  auto c = controller.stream().listen([&](const int& v) { seenC.push_back(v); });
  controller.add(4);
  // closer subscribed before c, so the close happens midway through delivering 4 and c never
  // receives it.
  EXPECT_TRUE(seenC.empty());
  EXPECT_TRUE(controller.isClosed());
}

TEST(StreamTest, StopHookMayForgetTheStream) {
  // The owner drops its controller inside the stop hook, as the core service does.
  std::optional<StreamController<int>> owner;
  int stops = 0;
  owner = StreamController<int>::shared({}, [&] {
    ++stops;
    // Moving out of an optional leaves it engaged, hence the reset. The local keeps the controller
    // alive for close(), which must not run this hook a second time.
    auto dying = std::move(*owner);
    owner.reset();
    dying.close();
  });
  // Taken before the cancel because the handle has to stay usable after its controller is gone.
  const auto stream = owner->stream();
  auto sub = stream.listen([](const int&) {});
  sub.cancel();
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(owner.has_value());
  auto again = stream.listen([](const int&) {});
  EXPECT_FALSE(again.isActive());
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace velmora::singbox
