// Bulk transfer over loopback: one client sends messages to a sink server as
// fast as the transport lets it, for a bounded count and time. Throughput is
// the payload that reached the server, from the first send to the last
// arrival; CPU is the whole process's (both ends) over the same span.
//
//   KCP: 1368-byte messages (one full datagram each with FEC 10 + 3), no-delay
//        mode, windows 1024.
//   ENet: 1 KiB packets on a reliable channel.
//   UDP: a blast of 1400-byte datagrams with no reliability at all; what the
//        receiver had no room for is simply lost.
//   TCP: 1368-byte writes, for reference.
#include <benchmark/benchmark.h>

#include <exception>
#include <vector>

#include "endpoints.h"
#include "measure.h"

namespace ombrix::transport_bench {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMaxMessages = 400'000;
constexpr auto kSendTime = 5s;       // sending stops after this even below kMaxMessages
constexpr auto kDeliveryWait = 10s;  // how long a reliable transport may take to finish
constexpr auto kQuiet = 200ms;       // an unreliable transfer is over after this silence
constexpr std::uint64_t kWarmup = 2048;
// Messages handed to the transport per call where its API takes several
// (KCP's WriteBuffers; ENet queues them and services once); one by one for
// the others.
constexpr std::uint64_t kBurst = 32;

void BM_Bulk(benchmark::State& state, Transport transport, std::size_t msg_size,
             KcpTuning kcp = {}) {
  const bool reliable = transport != Transport::kUdp;
  Endpoints e;
  try {
    e = Make(transport, {.where = {}, .role = ServerRole::kSink, .msg_size = msg_size, .kcp = kcp});
  } catch (const std::exception& ex) {
    state.SkipWithError(ex.what());
    return;
  }
  std::vector<std::uint8_t> msg(msg_size, 0x5a);

  // Waits until the server has counted `want` messages (reliable) or the
  // arrivals stopped (unreliable). The client keeps being driven meanwhile,
  // for transports whose sending only progresses inside their calls (ENet).
  std::vector<std::uint8_t> none(4096);
  auto await = [&](std::uint64_t want) {
    auto give_up = Clock::now() + kDeliveryWait;
    std::uint64_t seen = e.server->Messages();
    auto last_change = Clock::now();
    while (e.server->Messages() < want && Clock::now() < give_up) {
      e.client->Recv(none, 1ms);
      if (auto now_seen = e.server->Messages(); now_seen != seen) {
        seen = now_seen;
        last_change = Clock::now();
      } else if (!reliable && Clock::now() - last_change > kQuiet) {
        return;
      }
    }
  };

  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kWarmup; i += kBurst) e.client->SendBurst(msg, kBurst);
    await(kWarmup);
    const auto base_msgs = e.server->Messages();
    const auto base_bytes = e.server->Bytes();

    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::uint64_t sent = 0;
    while (sent < kMaxMessages && (sent % 256 != 0 || Clock::now() - t0 < kSendTime)) {
      e.client->SendBurst(msg, kBurst);
      sent += kBurst;
    }
    await(base_msgs + sent);
    const double cpu = CpuSeconds() - cpu0;
    const double secs = std::chrono::duration<double>(e.server->LastArrival() - t0).count();
    const auto got_msgs = e.server->Messages() - base_msgs;
    const auto got_bytes = e.server->Bytes() - base_bytes;
    if (reliable && got_msgs != sent) {
      state.SkipWithError("a reliable transport lost messages");
      return;
    }
    state.SetIterationTime(secs);
    state.counters["MB_per_s"] = static_cast<double>(got_bytes) / secs / 1e6;
    state.counters["cpu_cores"] = cpu / secs;
    state.counters["cpu_ms_per_MB"] = cpu * 1e3 / (static_cast<double>(got_bytes) / 1e6);
    state.counters["delivered"] = static_cast<double>(got_msgs) / static_cast<double>(sent);
    state.counters["messages"] = static_cast<double>(sent);
  }
}

void Configure(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Bulk, kcp_1368, Transport::kKcp, 1368)->Apply(Configure);
// No-delay mode in full: acknowledgements leave as data arrives instead of
// at the next 10 ms flush, so the window no longer caps the rate.
BENCHMARK_CAPTURE(BM_Bulk, kcp_1368_acknodelay, Transport::kKcp, 1368,
                  KcpTuning{.ack_nodelay = true})
    ->Apply(Configure);
// Not the client's settings: shows what the transport moves when the window
// is not what limits it.
BENCHMARK_CAPTURE(BM_Bulk, kcp_1368_wnd4096, Transport::kKcp, 1368, KcpTuning{.window = 4096})
    ->Apply(Configure);
BENCHMARK_CAPTURE(BM_Bulk, enet_1024, Transport::kEnet, 1024)->Apply(Configure);
BENCHMARK_CAPTURE(BM_Bulk, udp_blast_1400, Transport::kUdp, 1400)->Apply(Configure);
BENCHMARK_CAPTURE(BM_Bulk, tcp_1368, Transport::kTcp, 1368)->Apply(Configure);

}  // namespace
}  // namespace ombrix::transport_bench

BENCHMARK_MAIN();
