// Read buffers of busy streams grow, keep their unread bytes when they do, and stay within the
// process-wide budget however many streams ask.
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
  std::memset(free.data(), value, free.size());
  b.commit(free.size());
}

TEST(ReadBuffer, GrowsWhenFilledAndKeepsUnreadBytes) {
  ReadBuffer b(4096, 65536);
  fillUp(b, 0xAB);
  b.consume(1000);  // 3096 bytes still unread
  auto free = b.prepare();
  EXPECT_EQ(b.capacity(), 65536u);
  EXPECT_EQ(b.size(), 3096u);
  for (uint8_t v : b.unread()) ASSERT_EQ(v, 0xAB);
  EXPECT_EQ(free.size(), 65536u - 3096u);

  // A read that did not fill the buffer does not grow it.
  ReadBuffer quiet(4096, 65536);
  auto tail = quiet.prepare();
  quiet.commit(tail.size() - 1);
  quiet.prepare();
  EXPECT_EQ(quiet.capacity(), 4096u);
}

TEST(ReadBuffer, GrowthStaysWithinTheBudgetAndIsReturned) {
  constexpr size_t kBase = 4096, kMax = 128 * 1024;
  const size_t fits = ReadBuffer::kGrowthBudget / (kMax - kBase);
  std::vector<std::unique_ptr<ReadBuffer>> buffers;
  size_t grown = 0;
  for (size_t i = 0; i < fits + 3; ++i) {
    buffers.push_back(std::make_unique<ReadBuffer>(kBase, kMax));
    fillUp(*buffers.back(), 1);
    buffers.back()->consume(kBase);
    buffers.back()->prepare();
    grown += buffers.back()->capacity() == kMax ? 1 : 0;
  }
  EXPECT_EQ(grown, fits);

  buffers.clear();  // the budget comes back with the buffers
  ReadBuffer again(kBase, kMax);
  fillUp(again, 2);
  again.prepare();
  EXPECT_EQ(again.capacity(), kMax);
}

}  // namespace
}  // namespace velmora::core
