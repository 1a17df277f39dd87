/*
 * Checks that a port hands texts posted from other threads to its handler on the thread that
 * opened it, and stops once it is closed. Posting only queues a text: the handler runs when the
 * test turns the event loop, through waitUntil or processEvents. So the tests post first, then
 * turn the loop, then look at what arrived.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <map>
#include <thread>
#include <vector>

#include "qx_singbox_plugin/core/native_port.h"
#include "sync_await.h"

namespace velmora::singbox {
namespace {

using testing::waitUntil;

TEST(NativePortTest, DeliversPostsFromAnyThreadOnTheOpeningThreadInOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<QByteArray> received;
  bool offThread = false;
  auto port = NativePort::open(QStringLiteral("test"), [&](const NativePort::Message& m) {
    offThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
    received.push_back(m.value_or("<null>"));
  });
  const VelmoraHostApi* api = NativePort::hostApi();
  ASSERT_EQ(api->version, VELMORA_HOST_API_VERSION);

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const QByteArray text = QByteArray::number(t) + ':' + QByteArray::number(i);
        EXPECT_TRUE(api->post(api->context, port->id(), text.constData()));
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_TRUE(waitUntil([&] { return received.size() == kThreads * kPerThread; }));
  EXPECT_FALSE(offThread);
  // Only the order within one poster is fixed, not the order between posters. Each counter starts
  // at 0, so 2:0, 0:0, 2:1 passes, while 2:1 before 2:0 fails.
  std::map<int, int> next;
  for (const auto& text : received) {
    const auto parts = text.split(':');
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[1].toInt(), next[parts[0].toInt()]++)
        << "order broken for thread " << parts[0].toInt();
  }
}

TEST(NativePortTest, ClosedPortsRefuseAndDropQueuedTexts) {
  std::vector<NativePort::Message> received;
  auto port = NativePort::open(QStringLiteral("test"),
                               [&](const NativePort::Message& m) { received.push_back(m); });
  const auto id = port->id();
  EXPECT_TRUE(NativePort::post(id, nullptr));
  ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
  EXPECT_FALSE(received[0].has_value()) << "a null pointer is not a text";

  EXPECT_TRUE(NativePort::post(id, "queued"));
  port->close();
  EXPECT_FALSE(NativePort::post(id, "late"));
  EXPECT_FALSE(NativePort::post(id + 1000000, "nobody"));
  // Turned without a condition to wait for, because nothing more may arrive: the size stays at the
  // 1 from the null post.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(received.size(), 1u);

  // A handler may close its own port.
  std::unique_ptr<NativePort> self;
  int calls = 0;
  self = NativePort::open(QStringLiteral("self"), [&](const NativePort::Message&) {
    ++calls;
    self->close();
  });
  EXPECT_TRUE(NativePort::post(self->id(), "a"));
  EXPECT_TRUE(NativePort::post(self->id(), "b"));
  ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
  // Text b was queued before the first call closed the port, so it has to be dropped here.
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace velmora::singbox
