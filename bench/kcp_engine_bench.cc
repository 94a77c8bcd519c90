// Two engines in one thread over a lossless in-memory link: 1368-byte messages,
// windows of 1024, no-delay mode. Measures payload bytes per second of one core
// and heap allocations per segment in steady state (target: zero).
//
// Baseline: the same bytes moved through the same pooled-buffer queue with
// plain copies and no protocol at all, the floor any engine pays.
#include <benchmark/benchmark.h>

#include <cstring>
#include <span>
#include <vector>

#include "ombrix/kcp/clock.h"
#include "ombrix/kcp/kcp.h"
#include "ombrix/kcp/xmit_buf.h"

#include "support/alloc_counter.h"

namespace {

using ombrix::kcp::Buf;
using ombrix::kcp::KCP;
using ombrix::kcp::xmitBuf;

constexpr std::size_t kMessage = 1368;
constexpr int kWindow = 1024;

std::uint32_t bench_now = 0;
std::uint32_t BenchClock() {
  return bench_now;
}

// Datagrams in flight one way: copied into pooled buffers, as a socket would.
struct Wire {
  std::vector<Buf> queue;
  KCP::Output Sink() {
    return [this](std::span<std::uint8_t> d) {
      Buf b = xmitBuf(d.size());
      std::memcpy(b.data(), d.data(), d.size());
      queue.push_back(std::move(b));
    };
  }
  void DeliverTo(KCP& k) {
    for (Buf& b : queue) k.Input(b.span(), true, false);
    queue.clear();
  }
};

void BM_KcpEngineTransfer(benchmark::State& state) {
  ombrix::kcp::SetClockOverride(&BenchClock);
  Wire ab, ba;
  KCP a(1, ab.Sink()), b(1, ba.Sink());
  for (KCP* k : {&a, &b}) {
    k->WndSize(kWindow, kWindow);
    k->NoDelay(1, 10, 2, 1);
  }
  ab.queue.reserve(4 * kWindow);
  ba.queue.reserve(4 * kWindow);
  std::vector<std::uint8_t> msg(kMessage, 0x5C), out(kMessage);

  std::uint64_t delivered = 0;
  auto round = [&] {
    while (a.WaitSnd() < 2 * kWindow) a.Send(msg);
    a.flush(false);
    ab.DeliverTo(b);
    while (b.Recv(out) > 0) delivered += kMessage;
    b.flush(false);
    ba.DeliverTo(a);
    ++bench_now;
  };
  for (int i = 0; i < 200; ++i) round();  // reach steady state first

  std::uint64_t bytes_start = delivered;
  std::uint64_t allocs_start = ombrix::bench::allocations.load();
  for (auto _ : state) round();
  std::uint64_t allocs = ombrix::bench::allocations.load() - allocs_start;
  std::uint64_t segments = (delivered - bytes_start) / kMessage;

  state.SetBytesProcessed(static_cast<std::int64_t>(delivered - bytes_start));
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["allocs_per_segment"] =
      segments ? static_cast<double>(allocs) / static_cast<double>(segments) : 0;
  ombrix::kcp::SetClockOverride(nullptr);
}
BENCHMARK(BM_KcpEngineTransfer)->MinTime(2.0);

// The same payload through the same pooled-buffer queue with plain copies.
void BM_CopyBaseline(benchmark::State& state) {
  std::vector<Buf> queue;
  queue.reserve(2 * kWindow);
  std::vector<std::uint8_t> msg(kMessage, 0x5C), out(kMessage);
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) {
      Buf b = xmitBuf(kMessage);
      std::memcpy(b.data(), msg.data(), kMessage);
      queue.push_back(std::move(b));
    }
    for (Buf& b : queue) {
      std::memcpy(out.data(), b.data(), b.size());
      benchmark::DoNotOptimize(out.data());
      delivered += b.size();
    }
    queue.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered));
}
BENCHMARK(BM_CopyBaseline)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
