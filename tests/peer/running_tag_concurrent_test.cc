#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ombrix/peer/running_tag.h"

namespace ombrix::peer {
namespace {

// A flag one task raises and another awaits.
class Latch {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Whether the flag was raised within d.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(CoreRunningTagConcurrent, WaitStopFinishedBlocksUntilEndStopping) {
  CoreRunningTag tag;
  tag.StartStopping();
  Latch finished;
  std::thread waiter([&] {
    tag.WaitStopFinished();
    finished.Set();
  });
  // Still stopping: the waiter must not get through. (A wrong implementation
  // is caught within the window; a right one never sets the flag.)
  EXPECT_FALSE(finished.WaitFor(std::chrono::milliseconds(50)));
  tag.EndStopping();
  EXPECT_TRUE(finished.WaitFor(std::chrono::seconds(30)));
  waiter.join();
}

TEST(CoreRunningTagConcurrent, RacingEndStoppingCallsEndOneStopOnlyOnce) {
  for (int round = 0; round < 100; ++round) {
    CoreRunningTag tag;
    tag.StartStopping();
    std::atomic<bool> go{false};
    auto end = [&] {
      while (!go.load()) std::this_thread::yield();
      tag.EndStopping();
    };
    std::thread a(end), b(end);
    go.store(true);
    a.join();
    b.join();
    // Had both calls lowered the count, the next stop would start from -1 and
    // WaitStopFinished would not wait for it.
    tag.StartStopping();
    Latch finished;
    std::thread waiter([&] {
      tag.WaitStopFinished();
      finished.Set();
    });
    EXPECT_FALSE(finished.WaitFor(std::chrono::milliseconds(2)));
    tag.EndStopping();
    EXPECT_TRUE(finished.WaitFor(std::chrono::seconds(30)));
    waiter.join();
  }
}

TEST(CoreRunningTagConcurrent, IsRunningCanBePolledWhileAnotherTaskStops) {
  CoreRunningTag tag;
  tag.SetRunning(true);
  std::atomic<long> polls{0};
  std::thread loop([&] {
    while (tag.IsRunning()) polls.fetch_add(1);
  });
  while (polls.load() == 0) std::this_thread::yield();
  tag.SetRunning(false);
  loop.join();
  EXPECT_FALSE(tag.IsRunning());
}

}  // namespace
}  // namespace ombrix::peer
