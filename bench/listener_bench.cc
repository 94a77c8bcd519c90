// The listener's routing cost per datagram as its session count grows: one
// receive thread feeds every session of a socket, so looking a source up and
// handing the datagram over must not grow with the number of sessions.
//
// Each datagram is an FEC data shard (10 + 3, no cipher) carrying one window
// probe, fed straight to packetInput from made-up sources in 127.77.0.0/16
// (nothing listens there), round-robin over the sessions. BM_ListenerRouting
// delivers it to its session; BM_ListenerLookup gives it a foreign
// conversation (sn 1), so the listener looks the source up and drops it: the
// routing alone. Baseline: the same with a single session.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "ombrix/kcp/kcp.h"
#include "ombrix/kcp/listener.h"

namespace {

using namespace ombrix::kcp;

UdpAddr Source(int i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((127u << 24) | (77u << 16) | static_cast<std::uint32_t>(1 + i / 50000));
  a.sin_port = htons(static_cast<std::uint16_t>(1024 + i % 50000));
  return UdpAddr::From(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// seqid | 0x00F1 | size | one 24-byte window probe segment.
std::vector<std::uint8_t> Probe(std::uint32_t conv, std::uint32_t sn = 0) {
  std::vector<std::uint8_t> d(8 + kHeaderSize, 0);
  d[4] = 0xF1;
  d[6] = 2 + kHeaderSize;
  Put32(d.data() + 8, conv);
  d[8 + 4] = kCmdWinProbe;
  d[8 + 6] = 32;  // wnd
  Put32(d.data() + 8 + kSnOffset, sn);
  return d;
}

void Run(benchmark::State& state, bool foreign) {
  const int sessions = static_cast<int>(state.range(0));
  auto [l, err] = ListenWithOptions("127.0.0.1:0", nullptr, 10, 3);
  if (err) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  std::vector<UdpAddr> sources;
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::shared_ptr<UDPSession>> accepted;
  l->SetReadDeadline(Listener::Clock::now() - std::chrono::seconds(1));
  for (int i = 0; i < sessions; ++i) {
    sources.push_back(Source(i));
    datagrams.push_back(Probe(static_cast<std::uint32_t>(i + 1)));
    auto d = datagrams.back();
    l->packetInput(d, sources.back());
    accepted.push_back(l->AcceptKCP().first);
    if (foreign) datagrams.back() = Probe(static_cast<std::uint32_t>(i + 1) | 0x80000000u, 1);
  }
  std::vector<std::uint32_t> seqid(static_cast<std::size_t>(sessions), 1);
  std::vector<std::uint8_t> d;
  int i = 0;
  for (auto _ : state) {
    d = datagrams[static_cast<std::size_t>(i)];
    Put32(d.data(), seqid[static_cast<std::size_t>(i)]++);
    l->packetInput(d, sources[static_cast<std::size_t>(i)]);
    if (++i == sessions) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  for (auto& s : accepted) s->Close();
  l->Close();
}
void BM_ListenerRouting(benchmark::State& state) { Run(state, false); }
void BM_ListenerLookup(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_ListenerRouting)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_ListenerLookup)->Arg(1)->Arg(100)->Arg(10000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
