// Forward error correction for KCP datagrams. After every d data datagrams the
// sender emits p parity datagrams computed with a systematic Reed-Solomon code;
// a receiver holding any d of a group's d + p shards rebuilds the missing data
// shards without waiting for a retransmission.
//
// FEC header, little-endian, at headerOffset inside the datagram:
//   0  seqid  u32  consecutive shard number, wrapping after the last whole group
//   4  flag   u16  typeData (0x00F1) or typeParity (0x00F2)
//   6  size   u16  data shards: bytes from this field to the datagram's end
//   8  ...        data shards: KCP segments; parity shards: parity from offset 6
// The code covers each data shard from its size field on, zero-padded to the
// longest data shard of the group; the size field lets the receiver cut a
// rebuilt shard back to its true length.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "ombrix/base/bytes.h"
#include "ombrix/kcp/rs_codec.h"
#include "ombrix/kcp/xmit_buf.h"

namespace ombrix::kcp {

inline constexpr std::uint16_t typeData = 0x00F1;
inline constexpr std::uint16_t typeParity = 0x00F2;
inline constexpr std::size_t fecHeaderSize = 6;       // seqid and flag
inline constexpr std::size_t fecHeaderSizePlus2 = 8;  // ... and the size field
inline constexpr std::uint32_t fecExpireMs = 60000;   // a held shard's lifetime

// A shard from its FEC header on (a view; the bytes live elsewhere).
class fecPacket {
 public:
  explicit fecPacket(ByteView bytes) : b_(bytes) {}
  std::uint32_t seqid() const {
    return static_cast<std::uint32_t>(b_[0]) | static_cast<std::uint32_t>(b_[1]) << 8 |
           static_cast<std::uint32_t>(b_[2]) << 16 | static_cast<std::uint32_t>(b_[3]) << 24;
  }
  std::uint16_t flag() const { return static_cast<std::uint16_t>(b_[4] | b_[5] << 8); }
  ByteView data() const { return b_.subspan(fecHeaderSize); }
  ByteView bytes() const { return b_; }

 private:
  ByteView b_;
};

// Learns the sender's shard counts from the traffic: it keeps the kind (data
// or parity) of the last kSamples seqids and looks for a run of one kind
// between two edges in consecutive seqids.
class autoTune {
 public:
  static constexpr std::size_t kSamples = 258;

  void Sample(bool bit, std::uint32_t seq);
  // The length of a complete run of pulses of the given kind; 0 or less when
  // none was found (a gap in the seqids gives -1).
  int FindPeriod(bool bit) const;

 private:
  struct pulse {
    bool bit = false;  // true for a data shard
    std::uint32_t seq = 0;
  };
  std::array<pulse, kSamples> pulses{};
};

class fecEncoder {
 public:
  // Parity shards of the group just completed; they point into the encoder's
  // cache and stay valid until the next encode.
  using Shards = std::span<const std::span<std::uint8_t>>;

  // headerOffset is where the FEC header starts inside each datagram.
  fecEncoder(std::unique_ptr<rsCodec> codec, int headerOffset);

  // Writes the FEC header (and the size field) into the datagram b, which
  // holds headerOffset bytes of room, the header and the segments; returns
  // the parity shards when b completes a group, nothing otherwise. Each parity
  // shard is as long as the longest datagram of its group.
  Shards encode(std::span<std::uint8_t> b);

  int DataShards() const { return dataShards; }
  int ParityShards() const { return parityShards; }

 private:
  void markData(std::uint8_t* x);
  void markParity(std::uint8_t* x);
  std::uint8_t* parity(int i) {
    return parityCache.data() + static_cast<std::size_t>(i) * kXmitBufSize;
  }
  // Zeroes the parity columns from codedLen up to n, so that shards up to n
  // bytes long can be added.
  void widenParity(std::size_t n);

  int dataShards, parityShards, shardSize;
  std::uint32_t paws;
  std::uint32_t next = 0;
  int shardCount = 0;
  std::size_t maxSize = 0;
  std::size_t codedLen = 0;  // parity columns of the current group in use
  std::size_t headerOffset, payloadOffset;
  std::vector<std::uint8_t> parityCache;  // parityShards buffers of kXmitBufSize
  std::vector<std::uint8_t*> parityPtrs;  // where each parity shard's coded part starts
  std::vector<std::span<std::uint8_t>> parityOut;
  std::unique_ptr<rsCodec> codec;
};

// A shard held by the decoder, with the time it arrived (currentMsCoarse()).
// Its seqid and flag are kept beside the buffer so that walking the held
// shards does not touch their bytes.
struct fecElement {
  Buf buf;
  std::uint32_t ts = 0;
  std::uint32_t seqid = 0;
  std::uint16_t flag = 0;
  fecPacket packet() const { return fecPacket(buf.span()); }
};

class fecDecoder {
 public:
  explicit fecDecoder(std::unique_ptr<rsCodec> codec);

  // Takes one received shard (from its FEC header on) and returns the data
  // shards it allowed to rebuild, each starting with its size field and as
  // long as the longest shard of its group. Shards shorter than the header
  // and size field, longer than a pooled buffer, or with an unknown flag are
  // ignored.
  std::vector<Buf> decode(ByteView in);

  // Frees every held shard.
  void release();

  int DataShards() const { return dataShards; }
  int ParityShards() const { return parityShards; }
  // Shards held, waiting for their group.
  std::size_t Held() const { return rx.size(); }

 private:
  // Drops elements first .. first + n - 1 of rx, returning their buffers.
  void freeRange(std::size_t first, std::size_t n);
  bool retune();

  std::size_t rxlimit;
  int dataShards, parityShards, shardSize;
  // Ascending seqid (wrap-safe order), no duplicates. Shards leave mostly
  // from the front (window limit, expiry) and arrive near the back.
  std::deque<fecElement> rx;
  std::vector<std::uint8_t*> decodeCache;
  rsCodec::ShardSet flagCache;  // the shards of the group received
  std::unique_ptr<rsCodec> codec;
  autoTune autoTune_;
};

// An encoder for (dataShards, parityShards), or nullptr when either count is
// below 1 or the coder refuses them (more than 256 shards in all).
std::unique_ptr<fecEncoder> newFECEncoder(int dataShards, int parityShards, int offset);
// A decoder for (dataShards, parityShards), or nullptr as for the encoder.
std::unique_ptr<fecDecoder> newFECDecoder(int dataShards, int parityShards);

}  // namespace ombrix::kcp
