/*
 * Checks what listeners of a Broadcast receive when they join late, are cancelled during a
 * delivery, or meet a closed broadcast. Values arrive inside add(), so the first test can compare
 * its lists without running an event loop.
 */
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <vector>

#include "core/vpn/broadcast.h"

namespace velmora {
namespace {

TEST(Broadcast, DeliversLaterValuesOnlyAndSurvivesCancelsDuringDelivery) {
  Broadcast<int> b;
  std::vector<int> first, second, late;
  // Declared before the first listener, which captures it by reference, and assigned once the
  // second exists.
  Subscription subSecond;
  auto subFirst = b.stream().listen([&](const int& v) {
    first.push_back(v);
    if (v == 2) subSecond.cancel();  // a listener may cancel another one while being told
  });
  subSecond = b.stream().listen([&](const int& v) { second.push_back(v); });
  b.add(1);
  auto subLate = b.stream().listen([&](const int& v) { late.push_back(v); });
  b.add(2);
  b.add(3);
  EXPECT_EQ(first, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(second, (std::vector<int>{1}));   // cancelled before 2 reached it
  EXPECT_EQ(late, (std::vector<int>{2, 3}));  // no replay of 1
}

TEST(Broadcast, CloseEndsEveryListenerOnce) {
  Broadcast<int> b;
  int done = 0;
  std::vector<int> seen;
  auto sub = b.stream().listen([&](const int& v) { seen.push_back(v); }, [&] { ++done; });
  b.close();
  b.close();
  b.add(5);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(b.isClosed());

  bool lateDone = false;
  auto lateSub = b.stream().listen([](const int&) {}, [&] { lateDone = true; });
  EXPECT_FALSE(lateSub);
  EXPECT_FALSE(lateDone);  // never inside listen()
  // The late listener's done callback waits for the event loop, so it runs here and not before.
  QCoreApplication::processEvents();
  EXPECT_TRUE(lateDone);
}

}  // namespace
}  // namespace velmora
