// The timed scheduler under a session-like load: 10,000 functions, each
// re-scheduling itself 10 ms after it runs, for a bounded time. Reports the
// process CPU spent per executed function and how late functions ran against
// their deadlines (p50, p99). The baseline is the same workload on a
// scheduler built the other way: Put appends to a shared queue, one
// forwarding thread hands each function over to the workers one at a time,
// and each worker keeps its own heap and timed wait.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ombrix/kcp/timed_sched.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFunctions = 10000;
constexpr auto kPeriod = 10ms;
constexpr auto kDuration = 3s;
// hardware_concurrency() may return 0, so the max with 1 keeps at least one worker.
const int kWorkers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// ---- the forwarding form, for comparison ----

class ForwardingSched {
 public:
  // The forwarder runs prepend() and each of the `parallel` workers runs sched(); the workers and
  // the forwarder share handLock_, handCv_ and the one-item slot_.
  explicit ForwardingSched(int parallel) {
    forwarder_ = std::thread([this] { prepend(); });
    for (int i = 0; i < parallel; ++i) workers_.emplace_back([this] { sched(); });
  }
  // die_ is set while both locks are held, so a thread checking its wait predicate under either
  // lock cannot miss it; both condition variables are then notified and every thread is joined.
  ~ForwardingSched() {
    {
      std::lock_guard a(prependLock_);
      std::lock_guard b(handLock_);
      die_ = true;
    }
    prependNotify_.notify_all();
    handCv_.notify_all();
    forwarder_.join();
    for (auto& t : workers_) t.join();
  }
  // Put only touches prependLock_ and never waits for a worker, so a function running on a worker
  // can call Put to re-arm itself.
  void Put(std::function<void()> f, Clock::time_point deadline) {
    {
      std::lock_guard lock(prependLock_);
      prependTasks_.push_back({deadline, std::move(f)});
    }
    prependNotify_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point ts;
    std::function<void()> execute;
  };
  // With `>` as the comparator, the std heap functions keep the earliest deadline at heap.front().
  static bool later(const Item& a, const Item& b) { return a.ts > b.ts; }

  // The whole pending queue is swapped out under the lock, so Put callers hold prependLock_ only
  // briefly; the batch is then handed over one item at a time.
  void prepend() {
    std::vector<Item> batch;
    for (;;) {
      {
        std::unique_lock lock(prependLock_);
        prependNotify_.wait(lock, [&] { return die_ || !prependTasks_.empty(); });
        if (die_) return;
        batch.swap(prependTasks_);
      }
      for (auto& item : batch) {  // unbuffered hand-over: wait until a worker takes it
        std::unique_lock lock(handLock_);
        handCv_.wait(lock, [&] { return die_ || !slotFull_; });
        if (die_) return;
        slot_ = std::move(item);
        slotFull_ = true;
        // Workers and the forwarder wait on the same handCv_, so every change of slotFull_
        // notifies all of them.
        handCv_.notify_all();
        handCv_.wait(lock, [&] { return die_ || !slotFull_; });
      }
      batch.clear();
    }
  }

  // Each worker keeps its own heap, so an item runs only on the worker that took it from the slot.
  // Taking a full slot comes first, then running due heap items, and only then waiting.
  void sched() {
    std::vector<Item> heap;
    std::unique_lock lock(handLock_);
    while (!die_) {
      if (slotFull_) {
        Item item = std::move(slot_);
        slotFull_ = false;
        handCv_.notify_all();
        lock.unlock();
        // Only a deadline strictly in the past runs at once; an item due exactly now goes to the
        // heap.
        if (Clock::now() > item.ts) {
          item.execute();
        } else {
          heap.push_back(std::move(item));
          std::push_heap(heap.begin(), heap.end(), later);
        }
        lock.lock();
        continue;
      }
      if (!heap.empty() && Clock::now() > heap.front().ts) {
        lock.unlock();
        // One time sample for the whole pass: items that come due while earlier ones run wait for
        // the next pass. Re-armed functions come back through Put, not into this heap.
        const auto t = Clock::now();
        while (!heap.empty() && t > heap.front().ts) {
          std::pop_heap(heap.begin(), heap.end(), later);
          auto f = std::move(heap.back().execute);
          heap.pop_back();
          f();
        }
        lock.lock();
        continue;
      }
      if (heap.empty()) {
        // This wait is woken by a filled slot or by the destructor; a spurious wakeup only loops.
        handCv_.wait(lock);
      } else {
        const auto earliest = heap.front().ts;
        handCv_.wait_until(lock, earliest);
      }
    }
  }

  std::mutex prependLock_;
  std::condition_variable prependNotify_;
  std::vector<Item> prependTasks_;
  std::mutex handLock_;
  std::condition_variable handCv_;
  Item slot_;
  bool slotFull_ = false;
  bool die_ = false;
  std::thread forwarder_;
  std::vector<std::thread> workers_;
};

// ---- the workload ----

// Lateness in 10 us buckets up to 1 s.
class Histogram {
 public:
  // Negative lateness counts as 0; e.g. 1234 us late goes to bucket 123, and anything at or past 1
  // s goes to the last bucket.
  void Add(Clock::duration late) {
    const auto us = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(late).count());
    buckets_[static_cast<std::size_t>(std::min<std::int64_t>(us / 10, kBuckets - 1))].fetch_add(
        1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  std::int64_t Count() const { return count_.load(); }
  // The q quantile in microseconds (bucket upper bound).
  double QuantileUs(double q) const {
    // want is truncated: with 1000 samples and q 0.99 it is 990, so the bucket holding the 991st
    // sample is returned. With no samples the loop never exceeds 0 and 1,000,000 us is returned.
    const auto want = static_cast<std::int64_t>(q * static_cast<double>(Count()));
    std::int64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += buckets_[i].load();
      if (seen > want) return static_cast<double>((i + 1) * 10);
    }
    return static_cast<double>(kBuckets * 10);
  }

 private:
  static constexpr std::size_t kBuckets = 100000;
  // 100,000 eight-byte atomics make about 800 KB, which is why RunLoad allocates the histogram
  // with make_unique.
  std::array<std::atomic<std::int64_t>, kBuckets> buckets_{};
  std::atomic<std::int64_t> count_{0};
};

// User plus system time of the whole process, so all scheduler threads are counted.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

template <typename Sched>
void RunLoad(benchmark::State& state) {
  for (auto _ : state) {
    auto hist = std::make_unique<Histogram>();
    std::atomic<bool> stop{false};
    {
      auto sched = std::make_unique<Sched>(kWorkers);
      // The lambda captures this, so each Periodic must outlive the scheduler. It re-arms at now +
      // kPeriod, not deadline + kPeriod, so lateness does not build up into a backlog.
      struct Periodic {
        Sched* sched;
        Histogram* hist;
        std::atomic<bool>* stop;
        void Arm(Clock::time_point deadline) {
          sched->Put(
              [this, deadline] {
                const auto now = Clock::now();
                hist->Add(now - deadline);
                if (!stop->load(std::memory_order_relaxed)) Arm(now + kPeriod);
              },
              deadline);
        }
      };
      // fns is never resized after this, so the pointers the lambdas hold stay valid.
      std::vector<Periodic> fns(kFunctions, Periodic{sched.get(), hist.get(), &stop});
      const double cpu0 = CpuSeconds();
      const auto start = Clock::now();
      for (int i = 0; i < kFunctions; ++i)
        fns[static_cast<std::size_t>(i)].Arm(start + kPeriod * i / kFunctions);
      std::this_thread::sleep_for(kDuration);
      // Functions that run after this still record their lateness but do not re-arm.
      stop = true;
      std::this_thread::sleep_for(2 * kPeriod);  // the last runs drain
      const double cpu = CpuSeconds() - cpu0;
      state.counters["runs"] = static_cast<double>(hist->Count());
      state.counters["cpu_us_per_run"] = cpu * 1e6 / static_cast<double>(hist->Count());
      // CPU seconds over wall seconds, e.g. 1.5 s of CPU over 3.02 s is about 0.5 cores.
      state.counters["cpu_cores"] =
          cpu / std::chrono::duration<double>(Clock::now() - start).count();
      sched.reset();  // before fns, which pending functions point to
    }
    state.counters["late_p50_us"] = hist->QuantileUs(0.50);
    state.counters["late_p99_us"] = hist->QuantileUs(0.99);
  }
}

void BM_TimedSched(benchmark::State& state) {
  RunLoad<ombrix::kcp::TimedSched>(state);
}
void BM_ForwardingSched(benchmark::State& state) {
  RunLoad<ForwardingSched>(state);
}
// One iteration of about kDuration each, timed in real time.
BENCHMARK(BM_TimedSched)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardingSched)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
