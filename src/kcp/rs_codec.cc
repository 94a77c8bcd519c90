/*
 * Reed–Solomon erasure coding over GF(2^8) on top of ISA-L. The constructor builds a systematic
 * coding matrix: a (d+p)×d Vandermonde matrix times the inverse of its top square, so the data
 * rows are the identity and the p lower rows are parity coefficients. Encode and EncodeUpdate use
 * tables made from those parity rows. ReconstructData picks d present shards, and prepare inverts
 * their rows and caches the decode tables per source set. The tables then regenerate the missing
 * data shards only; parity shards are never rebuilt here.
 */
#include "ombrix/kcp/rs_codec.h"

#include <isa-l/erasure_code.h>

#include <algorithm>

namespace ombrix::kcp {

namespace {

// Repeated multiplication, exp times; for example, gfPow(2, 3) gives 2·2·2 = 8 with no reduction
// needed.
std::uint8_t gfPow(std::uint8_t base, int exp) {
  std::uint8_t r = 1;  // also makes 0^0 = 1
  for (int i = 0; i < exp; ++i) r = gf_mul(r, base);
  return r;
}

}  // namespace

std::unique_ptr<rsCodec> rsCodec::New(int dataShards, int parityShards) {
  if (dataShards <= 0 || parityShards <= 0 || dataShards + parityShards > kMaxShards) {
    return nullptr;
  }
  return std::unique_ptr<rsCodec>(new rsCodec(dataShards, parityShards));
}

rsCodec::rsCodec(int d, int p) : d_(d), p_(p), matrix_(static_cast<std::size_t>((d + p) * d)) {
  const auto ud = static_cast<std::size_t>(d);
  std::vector<std::uint8_t> vandermonde(matrix_.size());
  for (int r = 0; r < d + p; ++r) {
    for (int c = 0; c < d; ++c) {
      // Row r evaluates the powers of point r, so row 0 is (1, 0, 0, …) because 0^0 is 1.
      vandermonde[static_cast<std::size_t>(r * d + c)] = gfPow(static_cast<std::uint8_t>(r), c);
    }
  }
  // The top square has distinct evaluation points, so it is always invertible.
  std::vector<std::uint8_t> top(vandermonde.begin(),
                                vandermonde.begin() + static_cast<std::ptrdiff_t>(ud * ud));
  std::vector<std::uint8_t> topInv(ud * ud);
  gf_invert_matrix(top.data(), topInv.data(), d);
  // After this product, rows 0..d-1 are the identity, so encoding leaves data shards unchanged and
  // rows d..d+p-1 hold the parity coefficients.
  for (std::size_t r = 0; r < ud + static_cast<std::size_t>(p); ++r) {
    for (std::size_t c = 0; c < ud; ++c) {
      std::uint8_t acc = 0;
      for (std::size_t k = 0; k < ud; ++k)
        acc ^= gf_mul(vandermonde[r * ud + k], topInv[k * ud + c]);
      matrix_[r * ud + c] = acc;
    }
  }
  // ISA-L needs 32 table bytes per coefficient, and there are d·p parity coefficients.
  encodeTables_.resize(32 * ud * static_cast<std::size_t>(p));
  ec_init_tables(d, p, matrix_.data() + ud * ud, encodeTables_.data());
  in_.resize(ud);
  out_.resize(ud);
}

void rsCodec::Encode(std::size_t len, std::span<std::uint8_t* const> data,
                     std::span<std::uint8_t* const> parity) const {
  ec_encode_data(static_cast<int>(len), d_, p_, const_cast<std::uint8_t*>(encodeTables_.data()),
                 const_cast<std::uint8_t**>(data.data()),
                 const_cast<std::uint8_t**>(parity.data()));
}

// Folds the contribution of data shard index into the parity buffers, so parity can be built one
// shard at a time.
void rsCodec::EncodeUpdate(std::size_t len, int index, const std::uint8_t* data,
                           std::span<std::uint8_t* const> parity) const {
  ec_encode_data_update(static_cast<int>(len), d_, p_, index,
                        const_cast<std::uint8_t*>(encodeTables_.data()),
                        const_cast<std::uint8_t*>(data), const_cast<std::uint8_t**>(parity.data()));
}

const rsCodec::Prepared* rsCodec::prepare(const ShardSet& sources) {
  if (auto it = prepared_.find(sources); it != prepared_.end()) return &it->second;

  const auto ud = static_cast<std::size_t>(d_);
  Prepared prep;
  std::vector<std::uint8_t> sub(ud * ud);
  for (int i = 0; i < d_ + p_; ++i) {
    if (!sources.test(static_cast<std::size_t>(i))) continue;
    std::copy_n(matrix_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * ud), ud,
                sub.begin() + static_cast<std::ptrdiff_t>(prep.sources.size() * ud));
    prep.sources.push_back(i);
  }
  // Row j of the inverse expresses data shard j in terms of the sources.
  std::vector<std::uint8_t> inv(ud * ud);
  // If the chosen rows cannot be inverted, null is returned and ReconstructData fails.
  if (gf_invert_matrix(sub.data(), inv.data(), d_) != 0) return nullptr;
  std::vector<std::uint8_t> rows;
  for (int j = 0; j < d_; ++j) {
    // Data shards that are among the sources are already there; only the missing ones become
    // targets, each taking its row of the inverse.
    if (sources.test(static_cast<std::size_t>(j))) continue;
    prep.targets.push_back(j);
    rows.insert(rows.end(),
                inv.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(j) * ud),
                inv.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(j + 1) * ud));
  }
  prep.tables.resize(32 * ud * prep.targets.size());
  if (!prep.targets.empty()) {
    ec_init_tables(d_, static_cast<int>(prep.targets.size()), rows.data(), prep.tables.data());
  }
  // The cache is bounded by clearing it whole once it reaches kMaxPrepared entries.
  if (prepared_.size() >= kMaxPrepared) prepared_.clear();
  return &prepared_.emplace(sources, std::move(prep)).first->second;
}

bool rsCodec::ReconstructData(std::size_t len, std::span<std::uint8_t* const> shards,
                              const ShardSet& present) {
  const auto total = static_cast<std::size_t>(d_ + p_);
  if (shards.size() < total) return false;
  ShardSet sources;
  int chosen = 0;
  // Takes the lowest-indexed d present shards, so data shards win over parity. For example, with
  // d=3, p=2 and shards 0, 2, 3 and 4 present, the sources are {0, 2, 3} and the only target is
  // shard 1.
  for (std::size_t i = 0; i < total && chosen < d_; ++i) {
    if (present[i]) {
      sources.set(i);
      ++chosen;
    }
  }
  if (chosen < d_) return false;
  const Prepared* prep = prepare(sources);
  if (prep == nullptr) return false;
  // Every data shard is present, so there is nothing to rebuild.
  if (prep->targets.empty()) return true;
  for (std::size_t k = 0; k < prep->sources.size(); ++k)
    in_[k] = shards[static_cast<std::size_t>(prep->sources[k])];
  for (std::size_t k = 0; k < prep->targets.size(); ++k)
    out_[k] = shards[static_cast<std::size_t>(prep->targets[k])];
  // Each source and target buffer must hold len bytes; the missing data shards are written in
  // place.
  ec_encode_data(static_cast<int>(len), d_, static_cast<int>(prep->targets.size()),
                 const_cast<std::uint8_t*>(prep->tables.data()), in_.data(), out_.data());
  return true;
}

}  // namespace ombrix::kcp
