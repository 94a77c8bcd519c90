#include "ombrix/kcp/striped_counter.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(c.load(), std::uint64_t{2} * kThreads * kAdds);
}

TEST(StripedCounterConcurrent, TakenOnOneThreadAndReturnedOnAnotherSumsRight) {
  // The pool's in-use count: one thread raises, another lowers, so one slot
  // wraps below zero while the sum stays right.
  StripedCounter c;
  std::thread up([&] {
    for (int i = 0; i < 5000; ++i) c.fetch_add(1);
  });
  up.join();
  std::thread down([&] {
    for (int i = 0; i < 4990; ++i) c.fetch_sub(1);
  });
  down.join();
  EXPECT_EQ(c.load(), 10u);
  EXPECT_EQ(static_cast<std::int64_t>(c.load()), 10);

  c.store(3);
  EXPECT_EQ(c.load(), 3u);
  c.raise_to(2);
  EXPECT_EQ(c.load(), 3u);
}

}  // namespace
}  // namespace ombrix::kcp
