// rsCodec: a systematic Reed-Solomon erasure coder over GF(2^8) for d data
// and p parity shards, on ISA-L's SIMD kernels. Both ends of a session must
// compute bit-identical parity, so the generator is fixed: with the field
// polynomial 0x11D, V[r][c] = r^c (0^0 = 1) for r < d + p and c < d, and
// G = V * inverse(top d x d square of V). The top d rows of G are the identity;
// parity shard i is row d + i applied to the data shards.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace ombrix::kcp {

class rsCodec {
 public:
  // The largest total shard count: the evaluation points 0..255 must differ.
  static constexpr int kMaxShards = 256;

  // A coder for (dataShards, parityShards), or nullptr when either count is
  // below 1 or their sum exceeds kMaxShards.
  static std::unique_ptr<rsCodec> New(int dataShards, int parityShards);

  // A set of shard indexes.
  using ShardSet = std::bitset<kMaxShards>;

  int DataShards() const { return d_; }
  int ParityShards() const { return p_; }

  // G, (d + p) rows of d coefficients, row-major.
  std::span<const std::uint8_t> Matrix() const { return matrix_; }

  // Computes the p parity shards of len bytes from the d data shards.
  void Encode(std::size_t len, std::span<std::uint8_t* const> data,
              std::span<std::uint8_t* const> parity) const;

  // Adds data shard `index` (len bytes) to the p parity shards: coding a
  // group shard by shard into parity that starts at zero gives what Encode
  // gives for the whole group.
  void EncodeUpdate(std::size_t len, int index, const std::uint8_t* data,
                    std::span<std::uint8_t* const> parity) const;

  // shards holds d + p pointers to len bytes each; present tells which of
  // them hold received content. Rebuilds every missing data shard (index < d) into
  // its pointer from the first d present shards; missing parity shards are
  // left alone. False when fewer than d shards are present.
  bool ReconstructData(std::size_t len, std::span<std::uint8_t* const> shards,
                       const ShardSet& present);

 private:
  // Decode tables prepared for one loss pattern, keyed by the set of shards
  // the rebuild reads from (which also fixes the data shards it writes).
  struct Prepared {
    std::vector<int> sources;  // the d shard indexes read, ascending
    std::vector<int> targets;  // the missing data indexes written, ascending
    std::vector<std::uint8_t> tables;
  };
  // Loss patterns are few in practice; the bound keeps hostile traffic from
  // growing the cache without limit.
  static constexpr std::size_t kMaxPrepared = 64;

  rsCodec(int d, int p);
  const Prepared* prepare(const ShardSet& sources);

  int d_, p_;
  std::vector<std::uint8_t> matrix_;
  std::vector<std::uint8_t> encodeTables_;
  std::unordered_map<ShardSet, Prepared> prepared_;
  std::vector<std::uint8_t*> in_, out_;  // scratch pointer lists for the kernels
};

}  // namespace ombrix::kcp
