// The engine's segment sequences: cheap front removal that keeps order and
// reuses its storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "ombrix/kcp/kcp.h"

namespace ombrix::kcp {
namespace {

// Checks FrontQueue against a std::deque over 20000 seeded random steps of push_back, insert at
// any position and remove_front of any prefix length. After each step both must match in size,
// contents, front and back, and release must leave the queue empty.
TEST(FrontQueueTest, MatchesAReferenceDequeUnderRandomOperations) {
  FrontQueue<int> q;
  std::deque<int> ref;
  std::mt19937 rng(42);
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    switch (rng() % 3) {
      case 0:
        q.push_back(int{next});
        ref.push_back(next++);
        break;
      case 1: {
        // pos may equal the size, inserting at the end; an empty queue only allows 0.
        std::size_t pos = ref.empty() ? 0 : rng() % (ref.size() + 1);
        q.insert(pos, int{next});
        ref.insert(ref.begin() + static_cast<std::ptrdiff_t>(pos), next++);
        break;
      }
      default: {
        // n ranges from 0 to the whole length.
        std::size_t n = ref.empty() ? 0 : rng() % (ref.size() + 1);
        q.remove_front(n);
        ref.erase(ref.begin(), ref.begin() + static_cast<std::ptrdiff_t>(n));
        break;
      }
    }
    ASSERT_EQ(q.size(), ref.size());
    ASSERT_TRUE(std::equal(q.begin(), q.end(), ref.begin()));
    if (!ref.empty()) {
      ASSERT_EQ(q.front(), ref.front());
      ASSERT_EQ(q.back(), ref.back());
    }
  }
  q.release();
  EXPECT_TRUE(q.empty());
}

TEST(FrontQueueTest, SteadyUseKeepsItsStorage) {
  FrontQueue<int> q;
  for (int i = 0; i < 64; ++i) q.push_back(int{i});
  const int* storage = &q[0];
  // Consuming from the front while producing at the back reuses the storage.
  for (int round = 0; round < 1000; ++round) {
    q.remove_front(8);
    for (int i = 0; i < 8; ++i) q.push_back(int{i});
    ASSERT_EQ(q.size(), 64u);
  }
  q.remove_front(64);
  q.push_back(1);
  // After all 64 are removed and one is pushed, index 0 must still sit at the original address.
  EXPECT_EQ(&q[0], storage);
}

}  // namespace
}  // namespace ombrix::kcp
