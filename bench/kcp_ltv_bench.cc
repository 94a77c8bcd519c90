// The "kcp.ltv" framing around the codec layer: RecvPacket against
// DecodeMessage of the bare body, sendPacket against EncodeMessage alone. The
// sample message is the system message SessionClosed (binary codec), which
// every program that links ombrix has registered; the ratio is the cost of
// the header check, the packet allocation and the copy.
#include <cstdint>

#include <benchmark/benchmark.h>

#include "ombrix/codec/registry.h"
#include "ombrix/core/message_meta.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/proc/kcp/ltv.h"

namespace {

ombrix::AnyMsg Sample() {
  return ombrix::AnyMsg::Make<ombrix::SessionClosed>(
      ombrix::SessionClosed{ombrix::CloseReason::Manual});
}

struct Keep : ombrix::proc::DataWriter {
  void WriteData(ombrix::ByteView d) override { bytes += d.size(); }
  std::size_t bytes = 0;
};

ombrix::Bytes SamplePacket() {
  struct Copy : ombrix::proc::DataWriter {
    void WriteData(ombrix::ByteView d) override { pkt.assign(d.begin(), d.end()); }
    ombrix::Bytes pkt;
  } w;
  (void)ombrix::proc::kcp::sendPacket(w, nullptr, Sample());
  return w.pkt;
}

void BM_Recv_DecodeMessage(benchmark::State& state) {
  const ombrix::Bytes pkt = SamplePacket();
  const std::int64_t id = pkt[2] | (pkt[3] << 8);
  const ombrix::ByteView body = ombrix::ByteView(pkt).subspan(4);
  for (auto _ : state) {
    auto dec = ombrix::DecodeMessage(id, body);
    benchmark::DoNotOptimize(dec.msg.Get());
  }
}
BENCHMARK(BM_Recv_DecodeMessage);

void BM_Recv_RecvPacket(benchmark::State& state) {
  const ombrix::Bytes pkt = SamplePacket();
  ombrix::AnyMsg msg;
  for (auto _ : state) {
    auto err = ombrix::proc::kcp::RecvPacket(pkt, msg);
    benchmark::DoNotOptimize(msg.Get());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_Recv_RecvPacket);

void BM_Send_EncodeMessage(benchmark::State& state) {
  const ombrix::AnyMsg msg = Sample();
  for (auto _ : state) {
    ombrix::Bytes out;
    auto enc = ombrix::EncodeMessage(msg, nullptr, out);
    benchmark::DoNotOptimize(out.data());
    ombrix::FreeCodecResource(enc.meta->Codec, out, nullptr);
  }
}
BENCHMARK(BM_Send_EncodeMessage);

void BM_Send_SendPacket(benchmark::State& state) {
  const ombrix::AnyMsg msg = Sample();
  Keep w;
  for (auto _ : state) {
    auto err = ombrix::proc::kcp::sendPacket(w, nullptr, msg);
    benchmark::DoNotOptimize(err);
  }
  benchmark::DoNotOptimize(w.bytes);
}
BENCHMARK(BM_Send_SendPacket);

}  // namespace
BENCHMARK_MAIN();
