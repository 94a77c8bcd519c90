// FEC throughput: encoding and rebuilding 10+3 groups of 1400-byte datagrams
// through fecEncoder / fecDecoder, each against ISA-L's bare kernel on the
// same shards with tables prepared in advance (the floor any wrapper adds to).
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <random>
#include <vector>

#include "ombrix/kcp/fec.h"
#include "ombrix/kcp/rs_codec.h"

namespace {

using namespace ombrix::kcp;

constexpr int kData = 10, kParity = 3;
constexpr std::size_t kDatagram = 1400;
constexpr std::size_t kRegion = kDatagram - fecHeaderSize;  // the coded bytes of a shard

std::vector<std::vector<std::uint8_t>> Datagrams() {
  std::mt19937 rng(42);
  std::vector<std::vector<std::uint8_t>> out(kData, std::vector<std::uint8_t>(kDatagram));
  for (auto& d : out) {
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kData * kDatagram);
}

void BM_FecEncode(benchmark::State& state) {
  auto enc = newFECEncoder(kData, kParity, 0);
  auto data = Datagrams();
  for (auto _ : state) {
    for (auto& d : data) benchmark::DoNotOptimize(enc->encode(d).data());
  }
  SetBytes(state);
}
BENCHMARK(BM_FecEncode);

// The parity rows of the same generator, as bare ISA-L tables.
std::vector<std::uint8_t> EncodeTables() {
  auto rs = rsCodec::New(kData, kParity);
  std::vector<std::uint8_t> rows(rs->Matrix().begin() + kData * kData, rs->Matrix().end());
  std::vector<std::uint8_t> tables(32 * kData * kParity);
  ec_init_tables(kData, kParity, rows.data(), tables.data());
  return tables;
}

void BM_IsalEncode(benchmark::State& state) {
  auto data = Datagrams();
  std::vector<std::vector<std::uint8_t>> parity(kParity, std::vector<std::uint8_t>(kRegion));
  std::vector<std::uint8_t*> in, out;
  for (auto& d : data) in.push_back(d.data() + fecHeaderSize);
  for (auto& p : parity) out.push_back(p.data());
  auto tables = EncodeTables();
  for (auto _ : state) {
    ec_encode_data(kRegion, kData, kParity, tables.data(), in.data(), out.data());
    benchmark::DoNotOptimize(out[0][0]);
  }
  SetBytes(state);
}
BENCHMARK(BM_IsalEncode);

// One encoded group, as its receiver sees the shards.
std::vector<std::vector<std::uint8_t>> Group() {
  auto enc = newFECEncoder(kData, kParity, 0);
  auto data = Datagrams();
  std::vector<std::vector<std::uint8_t>> shards;
  for (auto& d : data) {
    auto parity = enc->encode(d);
    shards.push_back(d);
    for (auto p : parity) shards.emplace_back(p.begin(), p.end());
  }
  return shards;
}

// Data shards 0, 1 and 2 lost: every group needs three rebuilt from parity.
void BM_FecDecode(benchmark::State& state) {
  auto dec = newFECDecoder(kData, kParity);
  auto shards = Group();
  for (auto _ : state) {
    for (std::size_t i = kParity; i < shards.size(); ++i) {
      auto out = dec->decode(shards[i]);
      benchmark::DoNotOptimize(out.data());
    }
  }
  SetBytes(state);
}
BENCHMARK(BM_FecDecode);

void BM_IsalDecode(benchmark::State& state) {
  auto shards = Group();
  auto rs = rsCodec::New(kData, kParity);
  // Decode rows: invert the rows of the ten shards received, keep rows 0..2.
  std::vector<std::uint8_t> sub, inv(kData * kData);
  for (int r = kParity; r < kData + kParity; ++r) {
    sub.insert(sub.end(), rs->Matrix().begin() + r * kData, rs->Matrix().begin() + (r + 1) * kData);
  }
  gf_invert_matrix(sub.data(), inv.data(), kData);
  std::vector<std::uint8_t> tables(32 * kData * kParity);
  ec_init_tables(kData, kParity, inv.data(), tables.data());
  std::vector<std::vector<std::uint8_t>> rebuilt(kParity, std::vector<std::uint8_t>(kRegion));
  std::vector<std::uint8_t*> in, out;
  for (std::size_t i = kParity; i < shards.size(); ++i)
    in.push_back(shards[i].data() + fecHeaderSize);
  for (auto& r : rebuilt) out.push_back(r.data());
  for (auto _ : state) {
    ec_encode_data(kRegion, kData, kParity, tables.data(), in.data(), out.data());
    benchmark::DoNotOptimize(out[0][0]);
  }
  SetBytes(state);
}
BENCHMARK(BM_IsalDecode);

}  // namespace

BENCHMARK_MAIN();
