// Echo round trip over loopback: the client sends one 100-byte message, waits
// for the server to send it back, and sends the next; p50 and p99 of the
// round trips over a bounded count and time. KCP runs in no-delay mode; TCP
// has TCP_NODELAY on both ends; ENet sends reliably and flushes at once.
#include <benchmark/benchmark.h>

#include <exception>
#include <vector>

#include "endpoints.h"
#include "measure.h"

namespace ombrix::transport_bench {
namespace {

using namespace std::chrono_literals;

constexpr int kWarmup = 200;
constexpr int kRounds = 10'000;
constexpr auto kMaxTime = 10s;
constexpr std::size_t kMsgSize = 100;

void BM_Echo(benchmark::State& state, Transport transport) {
  Endpoints e;
  try {
    e = Make(transport, {.where = {}, .role = ServerRole::kEcho, .msg_size = kMsgSize, .kcp = {}});
  } catch (const std::exception& ex) {
    state.SkipWithError(ex.what());
    return;
  }
  std::vector<std::uint8_t> msg(kMsgSize, 0x5a), back(4096);
  std::vector<double> rtt;
  rtt.reserve(kRounds);

  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kWarmup + kRounds && Clock::now() - t0 < kMaxTime; ++i) {
      const auto sent = Clock::now();
      e.client->Send(msg);
      if (e.client->Recv(back, 1s) != kMsgSize) {
        state.SkipWithError("no echo within a second");
        return;
      }
      if (i >= kWarmup) rtt.push_back(Micros(Clock::now() - sent));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["rounds"] = static_cast<double>(rtt.size());
  state.counters["p50_us"] = Quantile(rtt, 0.50);
  state.counters["p99_us"] = Quantile(rtt, 0.99);
}

void BM_EchoInHook(benchmark::State& state) {
  std::vector<double> rtt;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    try {
      rtt = KcpEchoInHook({.where = {}, .role = ServerRole::kEcho, .msg_size = kMsgSize, .kcp = {}},
                          kWarmup, kRounds, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxTime));
    } catch (const std::exception& ex) {
      state.SkipWithError(ex.what());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["rounds"] = static_cast<double>(rtt.size());
  state.counters["p50_us"] = Quantile(rtt, 0.50);
  state.counters["p99_us"] = Quantile(rtt, 0.99);
}

void Configure(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// `kcp`: the client's blocking Read on the timing thread; `kcp_read_hook`: the
// client takes replies in the readiness hook on the session's receive thread
// and hands them to the timing thread.
BENCHMARK_CAPTURE(BM_Echo, kcp, Transport::kKcp)->Apply(Configure);
BENCHMARK_CAPTURE(BM_Echo, kcp_read_hook, Transport::kKcpReadHook)->Apply(Configure);
// `kcp_event_loop`: the whole loop runs in the client session's readiness
// hook, which sends the next message as soon as a reply is read.
BENCHMARK(BM_EchoInHook)->Name("BM_Echo/kcp_event_loop")->Apply(Configure);
BENCHMARK_CAPTURE(BM_Echo, enet, Transport::kEnet)->Apply(Configure);
BENCHMARK_CAPTURE(BM_Echo, tcp, Transport::kTcp)->Apply(Configure);

}  // namespace
}  // namespace ombrix::transport_bench

BENCHMARK_MAIN();
