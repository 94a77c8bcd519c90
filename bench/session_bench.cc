// KCP session costs over loopback: the write path of a session pair with FEC
// 10+3 against the plain socket calls it ends in, and whether batching the
// transmit queue's datagrams into one sendmmsg would pay.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ombrix/kcp/session.h"
#include "ombrix/kcp/udp_socket.h"
#include "support/alloc_counter.h"

namespace {

using namespace ombrix;
using namespace ombrix::kcp;

constexpr std::size_t kDatagram = 1400;
constexpr int kGroup = 13;  // one FEC group: 10 data and 3 parity datagrams

UdpAddr Loopback(std::uint16_t port) {
  return ResolveUDPAddr("127.0.0.1:" + std::to_string(port)).first;
}

struct Sink {
  std::shared_ptr<UdpSocket> sock = UdpSocket::Bind(Loopback(0)).first;
  UdpAddr addr = sock->LocalAddr();
};

// Baseline: one sendto per datagram, as the session's transmit step does.
void BM_SendtoGroup(benchmark::State& state) {
  Sink sink;
  auto out = UdpSocket::Open(AF_INET).first;
  std::vector<std::uint8_t> d(kDatagram, 0x42);
  for (auto _ : state) {
    for (int i = 0; i < kGroup; ++i) {
      if (out->WriteTo(d, sink.addr)) state.SkipWithError("sendto failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kGroup);
}
BENCHMARK(BM_SendtoGroup);

// The same group in one sendmmsg call.
void BM_SendmmsgGroup(benchmark::State& state) {
  Sink sink;
  auto out = UdpSocket::Open(AF_INET).first;
  std::vector<std::uint8_t> d(kDatagram, 0x42);
  iovec iov[kGroup];
  mmsghdr msgs[kGroup];
  std::memset(msgs, 0, sizeof msgs);
  for (int i = 0; i < kGroup; ++i) {
    iov[i] = {d.data(), d.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(sink.addr.sa());
    msgs[i].msg_hdr.msg_namelen = sink.addr.len();
  }
  for (auto _ : state) {
    if (::sendmmsg(out->Fd(), msgs, kGroup, 0) != kGroup) state.SkipWithError("sendmmsg failed");
  }
  state.SetItemsProcessed(state.iterations() * kGroup);
}
BENCHMARK(BM_SendmmsgGroup);

// 1368-byte writes (one full datagram each) from one session to another,
// drained by a reader thread; no-delay mode, windows 1024.
void BM_SessionWrite(benchmark::State& state) {
  auto sockB = UdpSocket::Open(AF_INET).first;
  auto a = DialWithOptions("127.0.0.1:" + std::to_string(sockB->LocalAddr().Port()), nullptr, 10, 3)
               .first;
  auto b = newUDPSession(a->GetConv(), 10, 3, nullptr, sockB, true, Loopback(a->LocalAddr().Port()),
                         nullptr);
  for (auto& s : {a, b}) {
    s->SetNoDelay(1, 10, 2, 1);
    s->SetWindowSize(1024, 1024);
    s->SetReadBuffer(4 << 20);
    s->SetWriteBuffer(4 << 20);
  }
  std::atomic<std::int64_t> received{0};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(4096);
    b->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(2));
    while (!b->Read(buf).second) received.fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<std::uint8_t> msg(1368, 0x17);
  a->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::minutes(2));
  std::int64_t sent = 0;
  const auto allocBefore = ombrix::bench::allocations.load();
  for (auto _ : state) {
    if (a->Write(msg).second) {
      state.SkipWithError("write failed");
      break;
    }
    ++sent;
  }
  const auto allocs = ombrix::bench::allocations.load() - allocBefore;
  // Let the reader catch up (bounded), so the figure is delivered data.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (received.load() < sent && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.counters["delivered"] = static_cast<double>(received.load()) / static_cast<double>(sent);
  state.counters["allocs_per_msg"] = static_cast<double>(allocs) / static_cast<double>(sent);
  state.SetBytesProcessed(sent * static_cast<std::int64_t>(msg.size()));
  state.SetItemsProcessed(sent);
  a->Close();
  b->Close();
  reader.join();
}
BENCHMARK(BM_SessionWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
