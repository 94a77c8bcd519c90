/*
 * Stresses StripedCounter from several threads. Concurrent fetch_add calls must sum exactly, and a
 * reader polling load during the adds must see a value that never decreases and never passes the
 * final total. store then replaces the whole sum.
 */
#include "ombrix/kcp/striped_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ombrix::kcp {
namespace {

TEST(StripedCounterConcurrent, AddsFromManyThreadsSumExactly) {
  StripedCounter c;
  constexpr int kThreads = 12;  // more threads than slots: some share one
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) c.fetch_add(2);
    });
  }
  for (auto& t : threads) t.join();
  // 12 threads × 20000 adds × 2 = 480000.
  EXPECT_EQ(c.load(), std::uint64_t{2} * kThreads * kAdds);
}

TEST(StripedCounterConcurrent, ReadsWhileOthersAddNeverGoBackOrOvershoot) {
  StripedCounter c;
  constexpr int kAdders = 3;
  constexpr int kAdds = 50000;
  std::atomic<int> running{kAdders};
  std::vector<std::thread> adders;
  for (int t = 0; t < kAdders; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) c.fetch_add(1);
      running.fetch_sub(1);
    });
  }
  std::uint64_t last = 0;
  bool ordered = true;
  while (running.load() > 0) {
    const std::uint64_t now = c.load();
    // A drop below the previous read or a value above 3 × 50000 = 150000 clears the flag, which is
    // only checked once the adders have joined.
    if (now < last || now > std::uint64_t{kAdders} * kAdds) ordered = false;
    last = now;
  }
  for (auto& t : adders) t.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(c.load(), std::uint64_t{kAdders} * kAdds);

  // store(3) sets the total to 3 however the earlier adds were spread over the slots.
  c.store(3);
  EXPECT_EQ(c.load(), 3u);
}

}  // namespace
}  // namespace ombrix::kcp
