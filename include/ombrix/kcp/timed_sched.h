// TimedSched runs short functions at or after given instants on a fixed pool
// of worker threads, so that thousands of KCP sessions share a few threads
// instead of keeping one timer thread each.
//
// Each worker owns a min-heap of pending functions ordered by deadline (ties
// in Put order) and sleeps on a timed condition wait until its earliest
// deadline or until Put hands it an earlier one. Put spreads functions over
// the workers in turn and never waits for a worker: it takes the chosen
// worker's lock only to push onto its heap. A worker runs its functions one
// at a time, so a slow function delays only the others on the same worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ombrix::kcp {

class TimedSched {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `parallel` workers. With none, Put accepts functions and drops
  // them: nothing would ever run them.
  explicit TimedSched(int parallel);
  // Closes the scheduler.
  ~TimedSched();
  TimedSched(const TimedSched&) = delete;
  TimedSched& operator=(const TimedSched&) = delete;

  // Schedules f to run at or after deadline. Returns at once; after Close, f
  // is dropped without running.
  void Put(std::function<void()> f, Clock::time_point deadline);

  // Stops the workers and drops every function not yet started; waits for
  // the functions already running (except the caller's own, when called from
  // one of them). Idempotent.
  void Close();

 private:
  struct Worker;
  static void run(std::shared_ptr<Worker> w);

  std::vector<std::shared_ptr<Worker>> workers_;
  std::atomic<std::size_t> nextWorker_{0};
  std::once_flag dieOnce_;
};

// The process-wide scheduler that drives every KCP session: one worker per
// logical processor, started on first use and never closed.
TimedSched& SystemTimedSched();

}  // namespace ombrix::kcp
