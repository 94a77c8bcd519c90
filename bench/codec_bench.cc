// The echo message through the registry (EncodeMessage, then DecodeMessage
// into a fresh instance) against protoc-generated code serialising and parsing
// into a fresh object; and the two registry lookups of the hot path, with an
// allocation counter.
#include <string>

#include <benchmark/benchmark.h>

#include "echo_twin.pb.h"
#include "ombrix/codec/registry.h"
#include "ombrix/core/message_meta.h"
#include "proto/echo_ack.h"
#include "support/alloc_counter.h"

namespace {

// Both benchmarks copy the same two field values into their own message type, so the registry path
// and the generated code serialise identical contents.
struct Payload {
  std::string msg, ext;
};

// 0: the client's message; 1: two 1 KiB fields.
Payload PayloadFor(std::int64_t which) {
  if (which == 0) return {"goodjob", "4"};
  // Any range value other than 0 selects this case of two 1024-byte fields.
  return {std::string(1024, 'm'), std::string(1024, 'e')};
}

void BM_EchoRoundTrip_Registry(benchmark::State& state) {
  const Payload p = PayloadFor(state.range(0));
  auto msg = ombrix::AnyMsg::Make<proto::EchoAck>();
  msg.As<proto::EchoAck>()->Msg = p.msg;
  msg.As<proto::EchoAck>()->Ext = p.ext;
  ombrix::Bytes out;
  for (auto _ : state) {
    auto enc = ombrix::EncodeMessage(msg, nullptr, out);
    // The decode is keyed by the ID in the meta that the encode returned. It reads the bytes just
    // written to out, and out is reused across iterations.
    auto dec = ombrix::DecodeMessage(enc.meta->ID, out);
    benchmark::DoNotOptimize(dec.msg.Get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EchoRoundTrip_Registry)->Arg(0)->Arg(1);

void BM_EchoRoundTrip_Generated(benchmark::State& state) {
  const Payload p = PayloadFor(state.range(0));
  twin::EchoAck msg;
  msg.set_msg(p.msg);
  msg.set_ext(p.ext);
  std::string out;
  for (auto _ : state) {
    msg.SerializeToString(&out);
    // A new object each iteration matches DecodeMessage filling a fresh instance, so message
    // construction is timed on both sides.
    twin::EchoAck fresh;
    fresh.ParseFromString(out);
    benchmark::DoNotOptimize(&fresh);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EchoRoundTrip_Generated)->Arg(0)->Arg(1);

void BM_MessageMetaByType(benchmark::State& state) {
  auto msg = ombrix::AnyMsg::Make<proto::EchoAck>();
  // allocs_per_iter is the growth of the global allocation counter across the loop divided by the
  // iteration count. For example, 0 new allocations over 1,000,000 iterations reports 0.
  const std::uint64_t before = ombrix::bench::allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::MessageMetaByMsg(msg));
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(ombrix::bench::allocations.load() - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MessageMetaByType);

void BM_MessageMetaByID(benchmark::State& state) {
  const std::uint64_t before = ombrix::bench::allocations.load();
  // 1001 is the echo message ID that echo_load writes into its packet headers.
  for (auto _ : state) benchmark::DoNotOptimize(ombrix::MessageMetaByID(1001));
  state.counters["allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(ombrix::bench::allocations.load() - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MessageMetaByID);

}  // namespace

BENCHMARK_MAIN();
