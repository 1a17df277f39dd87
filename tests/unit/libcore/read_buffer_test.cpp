// Read buffers of busy streams grow, keep their unread bytes when they do, stay within their
// core's budget however many streams ask, and always make room for one whole frame.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "streams.hpp"

namespace velmora::core {
namespace {

// Fills the free tail completely, as a read that found more data waiting would.
void fillUp(ReadBuffer& b, uint8_t value) {
  auto free = b.prepare();
  ASSERT_FALSE(free.empty());
  std::memset(free.data(), value, free.size());
  b.commit(free.size());
}

TEST(ReadBuffer, GrowsWhenFilledAndKeepsUnreadBytes) {
  BufferBudget budget(1 << 20);
  ReadBuffer b({4096, 0, 65536, &budget});
  fillUp(b, 0xAB);
  b.consume(1000);  // 3096 bytes still unread
  auto free = b.prepare();
  EXPECT_EQ(b.capacity(), 65536u);
  EXPECT_EQ(b.size(), 3096u);
  for (uint8_t v : b.unread()) ASSERT_EQ(v, 0xAB);
  EXPECT_EQ(free.size(), 65536u - 3096u);

  // A read that did not fill the buffer does not grow it.
  ReadBuffer quiet({4096, 0, 65536, &budget});
  auto tail = quiet.prepare();
  quiet.commit(tail.size() - 1);
  quiet.prepare();
  EXPECT_EQ(quiet.capacity(), 4096u);
}

TEST(ReadBuffer, GrowthStaysWithinTheBudgetAndIsReturned) {
  constexpr size_t kBase = 4096, kMax = 128 * 1024, kBudget = 1 << 20;
  BufferBudget budget(kBudget);
  const size_t fits = kBudget / (kMax - kBase);
  std::vector<std::unique_ptr<ReadBuffer>> buffers;
  size_t grown = 0;
  for (size_t i = 0; i < fits + 3; ++i) {
    buffers.push_back(std::make_unique<ReadBuffer>(BufferSizes{kBase, 0, kMax, &budget}));
    fillUp(*buffers.back(), 1);
    buffers.back()->consume(kBase);
    buffers.back()->prepare();
    grown += buffers.back()->capacity() == kMax ? 1 : 0;
  }
  EXPECT_EQ(grown, fits);
  EXPECT_LE(budget.inUse(), kBudget);

  buffers.clear();  // the budget comes back with the buffers
  EXPECT_EQ(budget.inUse(), 0u);
  ReadBuffer again({kBase, 0, kMax, &budget});
  fillUp(again, 2);
  again.prepare();
  EXPECT_EQ(again.capacity(), kMax);
}

// A stream refused a boost must still receive a frame larger than its base size: an empty free
// tail there used to read as the end of the stream and cut downloads short.
TEST(ReadBuffer, AnIncompleteFrameAlwaysGetsRoomWhateverTheBudget) {
  constexpr size_t kBase = 4096, kFrame = 16 * 1024 + 65;
  BufferBudget spent(0);
  ReadBuffer b({kBase, kFrame, 256 * 1024, &spent});
  fillUp(b, 7);  // the start of a frame, nothing consumed
  auto free = b.prepare();
  EXPECT_EQ(b.capacity(), kFrame);
  EXPECT_EQ(free.size(), kFrame - kBase);
  for (uint8_t v : b.unread()) ASSERT_EQ(v, 7);
  EXPECT_EQ(spent.inUse(), 0u);  // the frame floor is never charged to the budget

  // Unread bytes filling a whole frame-sized buffer are no frame of this protocol.
  std::memset(free.data(), 8, free.size());
  b.commit(free.size());
  EXPECT_TRUE(b.prepare().empty());
}

TEST(ReadBuffer, BoostChargesOnlyWhatLiesBeyondTheFrameFloor) {
  constexpr size_t kBase = 4096, kFrame = 16384, kMax = 65536;
  BufferBudget budget(1 << 20);
  {
    ReadBuffer b({kBase, kFrame, kMax, &budget});
    fillUp(b, 1);
    b.prepare();  // a full read: boosted
    EXPECT_EQ(b.capacity(), kMax);
    EXPECT_EQ(budget.inUse(), kMax - kFrame);
  }
  EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace velmora::core
