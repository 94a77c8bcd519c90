// The event queue: ordering, the stop marker, failure capture and the report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ombrix/core/event_queue.h"

namespace ombrix {
namespace {

using namespace std::chrono_literals;

// Pick collects items up to the std::monostate stop marker, discards whatever follows it, and
// returns whether it met the marker.
TEST(PipeTest, PickStopsAtMarkerAndDropsTheRest) {
  Pipe pipe;
  std::vector<int> ran;
  pipe.Add(std::function<void()>([&] { ran.push_back(1); }));
  pipe.Add(std::any(42));
  pipe.Add(std::monostate{});
  pipe.Add(std::function<void()>([&] { ran.push_back(2); }));
  std::vector<PipeItem> batch;
  EXPECT_TRUE(pipe.Pick(batch));
  ASSERT_EQ(batch.size(), 2u);
  std::get<std::function<void()>>(batch[0])();
  EXPECT_EQ(std::any_cast<int>(std::get<std::any>(batch[1])), 42);
  EXPECT_EQ(ran, std::vector<int>{1});

  // The item behind the marker was discarded: the pipe is empty again.
  pipe.Add(std::function<void()>([] {}));
  batch.clear();
  // Without a marker, Pick returns false and still hands over the single queued item.
  EXPECT_FALSE(pipe.Pick(batch));
  EXPECT_EQ(batch.size(), 1u);
}

// Posts queued before StartLoop run first, in order, and the loop keeps taking posts until
// StopLoop.
TEST(EventQueueTest, RunsPostedFunctionsInOrderThenStops) {
  auto q = NewEventQueue();
  std::vector<int> ran;  // touched only by the loop task
  for (int i = 0; i < 1000; ++i) q->Post([&ran, i] { ran.push_back(i); });
  q->Post(nullptr);  // ignored: must not act as the stop marker
  q->StartLoop();
  for (int i = 1000; i < 2000; ++i) q->Post([&ran, i] { ran.push_back(i); });
  // StopLoop queues the marker behind the earlier posts, so all 2000 functions run before the loop
  // ends.
  q->StopLoop();
  // Wait returns only once the loop has ended.
  q->Wait();
  ASSERT_EQ(ran.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(ran[i], i);
}

TEST(EventQueueTest, ManyProducersKeepPerProducerOrder) {
  auto q = NewEventQueue();
  q->StartLoop();
  constexpr int kProducers = 4, kEach = 2000;
  std::vector<std::vector<int>> seen(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer's items must come out in the order it posted them. How the producers
      // interleave is not checked.
      for (int i = 0; i < kEach; ++i) q->Post([&seen, p, i] { seen[p].push_back(i); });
    });
  }
  for (auto& t : producers) t.join();
  q->StopLoop();
  q->Wait();
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[p][i], i);
  }
}

// StopLoop before StartLoop queues the marker at once, so the loop runs the one post ahead of it
// and then ends.
TEST(EventQueueTest, StopBeforeStartEndsTheFirstLoopAfterItsBatch) {
  auto q = NewEventQueue();
  std::atomic<int> ran{0};
  q->Post([&] { ran++; });
  q->StopLoop();
  q->Add(std::function<void()>([&] { ran += 100; }));  // behind the marker: never runs
  q->StartLoop();
  q->Wait();
  EXPECT_EQ(ran.load(), 1);
}

// With no loop started, there is nothing to wait for.
TEST(EventQueueTest, WaitWithoutLoopReturnsAtOnce) {
  auto q = NewEventQueue();
  q->Wait();
  SUCCEED();
}

TEST(EventQueueTest, WaitBlocksUntilStopped) {
  auto q = NewEventQueue();
  q->StartLoop();
  auto waiter = std::async(std::launch::async, [&] { q->Wait(); });
  // Still running after 50 ms shows that Wait is blocked on the live loop.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  q->StopLoop();
  waiter.get();
}

// With capture on, an exception thrown by a posted function goes to the notify callback together
// with its queue, and the loop carries on with the next item.
TEST(EventQueueTest, CapturedFailureIsReportedAndTheLoopGoesOn) {
  auto q = NewEventQueue();
  q->EnableCapturePanic(true);
  std::vector<std::string> reports;
  EventQueue* reportedQueue = nullptr;
  q->SetCapturePanicNotify([&](std::exception_ptr raw, EventQueue& queue) {
    reports.push_back(PanicText(raw));
    reportedQueue = &queue;
  });
  bool after = false;
  q->Post([] { throw std::runtime_error("boom"); });
  q->Post([&] { after = true; });
  // StartLoop returns the queue, so StopLoop can be chained onto it.
  q->StartLoop().StopLoop();
  q->Wait();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "boom");
  EXPECT_EQ(reportedQueue, q.get());
  EXPECT_TRUE(after);
}

TEST(EventQueueTest, NonFunctionItemIsSkipped) {
  auto q = NewEventQueue();
  bool ran = false;
  // An item that is not a function is passed over without ending the loop.
  q->Add(std::any(std::string("not a function")));
  q->Post([&] { ran = true; });
  q->StartLoop().StopLoop();
  q->Wait();
  EXPECT_TRUE(ran);
}

TEST(EventQueueTest, DefaultReportFormat) {
  auto q = NewEventQueue();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  DefaultCapturePanicReport(std::make_exception_ptr(std::runtime_error("bad thing")), *q);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  // "YYYY-MM-DD hh:mm:ss: bad thing \n<trace>\n"
  ASSERT_GT(out.size(), 20u);
  // Offsets 4, 7, 10 and 13 are the separators of the 19-character timestamp, and the message
  // follows at offset 19.
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[7], '-');
  EXPECT_EQ(out[10], ' ');
  EXPECT_EQ(out[13], ':');
  EXPECT_EQ(out.substr(19, 13), ": bad thing \n");
  EXPECT_EQ(out.back(), '\n');
  EXPECT_FALSE(err.empty());
}

TEST(EventQueueDeathTest, UncapturedFailureEndsTheProcess) {
  // The thread-safe style re-runs the test binary for the death test, which matters because the
  // loop runs on its own thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without capture, an exception in a posted function ends the process, and its message appears
  // in the output.
  EXPECT_DEATH(
      {
        auto q = NewEventQueue();
        q->Post([] { throw std::runtime_error("uncaught in loop"); });
        q->StartLoop();
        q->Wait();
      },
      "uncaught in loop");
}

}  // namespace
}  // namespace ombrix
