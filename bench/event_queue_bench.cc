// The event queue: one producer posts empty functions while the loop task runs
// them. Reports the cost per item and the heap allocations per item; the pipe's
// list and the loop's batch keep their storage, so a warmed-up queue allocates
// (next to) nothing per item.
#include <benchmark/benchmark.h>

#include <chrono>

#include "ombrix/core/event_queue.h"
#include "support/alloc_counter.h"

namespace {

void BM_PostAndRun(benchmark::State& state) {
  const auto items = static_cast<std::uint64_t>(state.range(0));
  auto queue = ombrix::NewEventQueue();
  // Warm-up round: grows the pipe's storage once.
  queue->StartLoop();
  for (std::uint64_t i = 0; i < items; ++i) queue->Post([] {});
  queue->StopLoop();
  queue->Wait();

  std::uint64_t allocs = 0;
  for (auto _ : state) {
    queue->StartLoop();
    auto before = ombrix::bench::allocations.load();
    for (std::uint64_t i = 0; i < items; ++i) queue->Post([] {});
    queue->StopLoop();
    queue->Wait();
    allocs += ombrix::bench::allocations.load() - before;
  }
  const double total = static_cast<double>(items * state.iterations());
  state.counters["ns_per_item"] =
      benchmark::Counter(total, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_item"] = static_cast<double>(allocs) / total;
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_PostAndRun)->Arg(10'000'000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
