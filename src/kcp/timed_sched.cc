#include "ombrix/kcp/timed_sched.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <thread>

namespace ombrix::kcp {

namespace {

struct timedFunc {
  TimedSched::Clock::time_point ts;
  std::uint64_t order;  // Put order, breaking ties between equal deadlines
  std::function<void()> execute;
};

// std::push_heap builds a max-heap; this order puts the earliest on top.
bool later(const timedFunc& a, const timedFunc& b) {
  return a.ts != b.ts ? a.ts > b.ts : a.order > b.order;
}

}  // namespace

// Shared between the scheduler and the worker's thread, so that a worker that
// closes or outlives the scheduler from inside one of its functions still has
// its state.
struct TimedSched::Worker {
  std::mutex mu;
  std::condition_variable wake;
  std::vector<timedFunc> heap;     // guarded by mu
  std::uint64_t puts = 0;          // guarded by mu
  bool closed = false;             // guarded by mu
  std::atomic<bool> dying{false};  // read without mu between batched functions
  std::thread thread;
};

TimedSched::TimedSched(int parallel) {
  for (int i = 0; i < parallel; ++i) {
    auto w = std::make_shared<Worker>();
    w->thread = std::thread(&TimedSched::run, w);
    workers_.push_back(std::move(w));
  }
}

TimedSched::~TimedSched() {
  Close();
}

void TimedSched::Put(std::function<void()> f, Clock::time_point deadline) {
  if (workers_.empty()) return;
  Worker& w = *workers_[nextWorker_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
  bool earliest = false;
  {
    std::lock_guard lock(w.mu);
    if (w.closed) return;  // f is destroyed after the lock is released
    earliest = w.heap.empty() || deadline < w.heap.front().ts;
    w.heap.push_back(timedFunc{deadline, w.puts++, std::move(f)});
    std::push_heap(w.heap.begin(), w.heap.end(), later);
  }
  // Only a new earliest deadline changes how long the worker must sleep.
  if (earliest) w.wake.notify_one();
}

void TimedSched::run(std::shared_ptr<Worker> self) {
  Worker& w = *self;
  std::vector<std::function<void()>> due;
  std::unique_lock lock(w.mu);
  while (!w.closed) {
    if (w.heap.empty()) {
      w.wake.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if (const auto earliest = w.heap.front().ts; earliest > now) {
      // A copy: the heap may grow (and move) while the lock is released.
      w.wake.wait_until(lock, earliest);
      continue;
    }
    // Take every function due at this instant, then run them unlocked, so
    // that they may Put (also onto this worker) while they run.
    while (!w.heap.empty() && w.heap.front().ts <= now) {
      std::pop_heap(w.heap.begin(), w.heap.end(), later);
      due.push_back(std::move(w.heap.back().execute));
      w.heap.pop_back();
    }
    lock.unlock();
    for (auto& f : due) {
      if (w.dying.load(std::memory_order_acquire)) break;
      f();
    }
    due.clear();  // captured state is released outside the lock
    lock.lock();
  }
}

void TimedSched::Close() {
  std::call_once(dieOnce_, [this] {
    for (auto& w : workers_) {
      std::vector<timedFunc> dropped;
      {
        std::lock_guard lock(w->mu);
        w->closed = true;
        w->dying.store(true, std::memory_order_release);
        dropped.swap(w->heap);
      }
      w->wake.notify_one();
      // dropped goes out of scope here, unlocked: its functions' destructors
      // may call Put, which now returns at once.
    }
    for (auto& w : workers_) {
      if (w->thread.get_id() == std::this_thread::get_id()) {
        w->thread.detach();  // closing from one of our own functions
      } else {
        w->thread.join();
      }
    }
  });
}

TimedSched& SystemTimedSched() {
  // Never destroyed: sessions may still schedule while the process exits.
  static TimedSched* sched =
      new TimedSched(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return *sched;
}

}  // namespace ombrix::kcp
