/*
 * Exercises TimedSched, which runs functions on worker threads at their deadlines. The tests cover
 * deadline order with ties kept in Put order, heavy concurrent Put, functions that reschedule
 * themselves, Close dropping pending work, zero workers and the shared SystemTimedSched. Recorder
 * stores the ids of functions as they run under a mutex. Await blocks until enough ids have
 * arrived or kPatience has passed, so a broken scheduler gives a short vector rather than a hang.
 */
#include "ombrix/kcp/timed_sched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrix::kcp {
namespace {

using namespace std::chrono_literals;
using Clock = TimedSched::Clock;

// Generous: only a broken scheduler takes this long (sanitizers are slow).
constexpr auto kPatience = 30s;

// Records the order in which scheduled functions ran.
class Recorder {
 public:
  // The returned function captures this, so the Recorder must outlive every function it hands out.
  std::function<void()> Mark(int id) {
    return [this, id] {
      std::lock_guard lock(mu_);
      order_.push_back(id);
      cv_.notify_all();
    };
  }
  // Waits until n marks are in.
  std::vector<int> Await(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is rechecked after spurious wakeups; on timeout the partial order is returned
    // and the caller's comparison reports it.
    cv_.wait_for(lock, kPatience, [&] { return order_.size() >= n; });
    return order_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> order_;
};

TEST(TimedSchedTest, RunsInDeadlineOrder) {
  // With one worker, functions run one at a time, so the recorded order is the run order.
  TimedSched sched(1);
  Recorder rec;
  const auto now = Clock::now();
  sched.Put(rec.Mark(30), now + 30ms);
  sched.Put(rec.Mark(10), now + 10ms);
  sched.Put(rec.Mark(20), now + 20ms);
  // A deadline already in the past runs first, ahead of the 10ms one.
  sched.Put(rec.Mark(0), now - 5ms);
  EXPECT_EQ(rec.Await(4), (std::vector<int>{0, 10, 20, 30}));
}

TEST(TimedSchedTest, PastDeadlineOvertakesWaitingWork) {
  TimedSched sched(1);
  Recorder rec;
  sched.Put(rec.Mark(2), Clock::now() + 300ms);
  // Put after a function that waits 300ms, this past-deadline function must run before it instead
  // of queueing behind it.
  sched.Put(rec.Mark(1), Clock::now() - 1s);
  EXPECT_EQ(rec.Await(1), std::vector<int>{1});
  EXPECT_EQ(rec.Await(2), (std::vector<int>{1, 2}));
}

TEST(TimedSchedTest, EqualDeadlinesRunInPutOrder) {
  TimedSched sched(1);
  Recorder rec;
  const auto when = Clock::now() + 20ms;
  std::vector<int> want;
  for (int i = 0; i < 100; ++i) {
    sched.Put(rec.Mark(i), when);
    want.push_back(i);
  }
  EXPECT_EQ(rec.Await(100), want);
}

TEST(TimedSchedTest, PutFromManyThreadsRunsEverythingOnce) {
  constexpr int kThreads = 8, kEach = 2000;
  TimedSched sched(4);
  // One slot per id, 8 × 2000 = 16000 in all. Ids are unique, so every slot must end at exactly 1.
  std::vector<std::atomic<int>> runs(kThreads * kEach);
  std::atomic<int> done{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < kThreads; ++t) {
    putters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int id = t * kEach + i;
        // Deadlines spread over 0 to 2999 microseconds, so many functions share an instant while
        // all threads interleave their puts.
        sched.Put(
            [&, id] {
              runs[static_cast<std::size_t>(id)].fetch_add(1);
              done.fetch_add(1);
              done.notify_all();
            },
            Clock::now() + std::chrono::microseconds(id % 3000));
      }
    });
  }
  for (auto& t : putters) t.join();
  const auto giveUp = Clock::now() + kPatience;
  // Waits up to kPatience for all 16000 runs; the loop below then names any id that ran zero times
  // or twice.
  for (int seen = done.load(); seen < kThreads * kEach && Clock::now() < giveUp;
       seen = done.load()) {
    std::this_thread::sleep_for(1ms);
  }
  for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "function " << i;
}

TEST(TimedSchedTest, FunctionsMayRescheduleThemselves) {
  TimedSched sched(2);
  struct Chain {
    explicit Chain(TimedSched* s) : sched(s) {}
    TimedSched* sched;
    std::atomic<int> left{50};
    Recorder done;
    void Step() {
      // fetch_sub returns the prior value, so the 50th step sees 1, marks completion and stops;
      // each of the 49 before it puts the next step 1ms out.
      if (left.fetch_sub(1) == 1) {
        done.Mark(0)();
        return;
      }
      sched->Put([this] { Step(); }, Clock::now() + 1ms);
    }
  } chain(&sched);
  sched.Put([&] { chain.Step(); }, Clock::now());
  EXPECT_EQ(chain.done.Await(1).size(), 1u);
  EXPECT_EQ(chain.left.load(), 0);
}

TEST(TimedSchedTest, CloseDropsPendingWorkAndIsIdempotent) {
  auto sched = std::make_unique<TimedSched>(2);
  auto token = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    sched->Put([token, &ran] { ran.fetch_add(1); }, Clock::now() + 1h);
  }
  // Each of the 10 pending functions holds a copy of token, plus the test's own copy: 11.
  EXPECT_EQ(token.use_count(), 11);
  // Close must destroy the queued functions, not merely stop the workers, for the count to fall
  // back to 1.
  sched->Close();
  EXPECT_EQ(token.use_count(), 1) << "dropped functions release what they hold";
  sched->Close();
  // After Close, Put returns at once and the function is dropped.
  sched->Put([token, &ran] { ran.fetch_add(1); }, Clock::now() - 1s);
  EXPECT_EQ(token.use_count(), 1);
  sched.reset();  // destruction after Close is harmless too
  EXPECT_EQ(ran.load(), 0);
}

TEST(TimedSchedTest, CloseFromInsideAScheduledFunction) {
  auto sched = std::make_shared<TimedSched>(2);
  Recorder rec;
  std::atomic<int> later{0};
  sched->Put([&] { later.fetch_add(1); }, Clock::now() + 1h);
  sched->Put(
      [&, s = sched.get()] {
        // Close is called on a worker thread here; the 1h function is dropped, so later is still 0
        // after the scheduler is destroyed.
        s->Close();
        rec.Mark(1)();
      },
      Clock::now());
  EXPECT_EQ(rec.Await(1), std::vector<int>{1});
  sched.reset();
  EXPECT_EQ(later.load(), 0);
}

TEST(TimedSchedTest, WithoutWorkersNothingRuns) {
  TimedSched sched(0);
  auto token = std::make_shared<int>(0);
  // With zero workers the function is discarded at once, releasing its copy of token.
  sched.Put([token] { ADD_FAILURE() << "ran without workers"; }, Clock::now());
  EXPECT_EQ(token.use_count(), 1);
}

TEST(TimedSchedTest, SystemSchedulerRunsWork) {
  Recorder rec;
  SystemTimedSched().Put(rec.Mark(7), Clock::now());
  EXPECT_EQ(rec.Await(1), std::vector<int>{7});
  // Every call returns the same instance.
  EXPECT_EQ(&SystemTimedSched(), &SystemTimedSched());
}

}  // namespace
}  // namespace ombrix::kcp
