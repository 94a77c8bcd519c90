// A steady stream over a bad path: the client sends one 100-byte message every
// 20 ms and the server echoes it, through an ImpairedLink that delays every
// packet by 20 ms and drops 10 % of them at random, in each direction. Reports
// p50/p90/p99/max of the round trips after a warm-up. Each transport gets a
// fresh link with the same seed. Needs root for the namespaces.
#include <benchmark/benchmark.h>

#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "endpoints.h"
#include "impaired_link.h"
#include "measure.h"

namespace ombrix::transport_bench {
namespace {

using namespace std::chrono_literals;

constexpr auto kDelay = 20ms;
constexpr double kLoss = 0.10;
constexpr auto kPeriod = 20ms;
constexpr std::uint32_t kWarmup = 100;     // messages not counted (2 s)
constexpr std::uint32_t kMeasured = 1000;  // messages counted (20 s)
constexpr auto kDrain = 10s;               // longest wait for the last echoes
constexpr std::size_t kMsgSize = 100;

void BM_ImpairedStream(benchmark::State& state, Transport transport, KcpTuning kcp = {}) {
  std::optional<ImpairedLink> link;
  Endpoints e;
  try {
    link.emplace(ImpairedLink::Impairment{.delay = kDelay, .loss = kLoss, .seed = 20261215});
    Placement where{link->ClientNs(), link->ServerNs(), ImpairedLink::kServerIp};
    e = Make(transport,
             {.where = where, .role = ServerRole::kEcho, .msg_size = kMsgSize, .kcp = kcp});
  } catch (const std::exception& ex) {
    state.SkipWithError(ex.what());
    return;
  }

  constexpr std::uint32_t total = kWarmup + kMeasured;
  std::vector<Clock::time_point> sent_at(total);
  std::vector<bool> seen(total);
  std::vector<double> rtt;
  std::vector<std::uint8_t> msg(kMsgSize, 0x5a), back(4096);
  std::uint32_t sent = 0, received = 0;

  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto next = t0;
    std::optional<Clock::time_point> drain_until;
    while (received < total) {
      auto now = Clock::now();
      if (sent < total && now >= next) {
        std::memcpy(msg.data(), &sent, sizeof sent);
        sent_at[sent++] = now;
        e.client->Send(msg);
        next += kPeriod;
        continue;
      }
      if (sent == total && !drain_until) drain_until = now + kDrain;
      auto until = drain_until ? *drain_until : next;
      if (drain_until && now >= *drain_until) break;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      if (e.client->Recv(back, wait) < sizeof(std::uint32_t)) continue;
      const auto arrived = Clock::now();
      std::uint32_t seq;
      std::memcpy(&seq, back.data(), sizeof seq);
      if (seq >= sent || seen[seq]) continue;
      seen[seq] = true;
      ++received;
      if (seq >= kWarmup) rtt.push_back(Micros(arrived - sent_at[seq]) / 1e3);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["p50_ms"] = Quantile(rtt, 0.50);
  state.counters["p90_ms"] = Quantile(rtt, 0.90);
  state.counters["p99_ms"] = Quantile(rtt, 0.99);
  state.counters["max_ms"] = Quantile(rtt, 1.0);
  state.counters["lost"] = static_cast<double>(total - received);
  state.counters["relay_drop_pct"] =
      100.0 * static_cast<double>(link->Dropped()) /
      static_cast<double>(std::max<std::uint64_t>(1, link->Dropped() + link->Relayed()));
}

void Configure(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_ImpairedStream, kcp, Transport::kKcp)->Apply(Configure);
// Not the client's settings: acknowledgements at once; every data datagram
// sent twice; three times.
BENCHMARK_CAPTURE(BM_ImpairedStream, kcp_acknodelay, Transport::kKcp,
                  KcpTuning{.ack_nodelay = true})
    ->Apply(Configure);
BENCHMARK_CAPTURE(BM_ImpairedStream, kcp_dup1, Transport::kKcp, KcpTuning{.dup = 1})
    ->Apply(Configure);
BENCHMARK_CAPTURE(BM_ImpairedStream, kcp_dup2, Transport::kKcp, KcpTuning{.dup = 2})
    ->Apply(Configure);
BENCHMARK_CAPTURE(BM_ImpairedStream, tcp, Transport::kTcp)->Apply(Configure);
BENCHMARK_CAPTURE(BM_ImpairedStream, enet, Transport::kEnet)->Apply(Configure);

}  // namespace
}  // namespace ombrix::transport_bench

BENCHMARK_MAIN();
