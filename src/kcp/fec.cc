#include "ombrix/kcp/fec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "ombrix/base/fatal.h"
#include "ombrix/kcp/clock.h"
#include "ombrix/kcp/snmp.h"

namespace ombrix::kcp {

namespace {

// The least number of bytes per shard the codec's vector code handles.
constexpr std::size_t kMinCodedBytes = 64;

void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- autoTune ----

void autoTune::Sample(bool bit, std::uint32_t seq) {
  pulses[seq % kSamples] = pulse{bit, seq};
}

int autoTune::FindPeriod(bool bit) const {
  // Left edge: the first switch to the wanted kind between consecutive seqids.
  std::size_t leftEdge = 0;
  for (std::size_t idx = 1; idx < kSamples; ++idx) {
    const pulse& last = pulses[idx - 1];
    if (last.bit != bit && pulses[idx].bit == bit && last.seq + 1 == pulses[idx].seq) {
      leftEdge = idx;
      break;
    }
  }
  // Right edge: the switch away from it, with no gap in between.
  for (std::size_t idx = leftEdge + 1; idx < kSamples; ++idx) {
    const pulse& last = pulses[idx - 1];
    if (last.seq + 1 != pulses[idx].seq) return -1;
    if (last.bit == bit && pulses[idx].bit != bit) return static_cast<int>(idx - leftEdge);
  }
  return -static_cast<int>(leftEdge);
}

// ---- fecEncoder ----

std::unique_ptr<fecEncoder> newFECEncoder(int dataShards, int parityShards, int offset) {
  if (offset < 0) return nullptr;
  auto codec = rsCodec::New(dataShards, parityShards);
  if (!codec) return nullptr;
  return std::make_unique<fecEncoder>(std::move(codec), offset);
}

fecEncoder::fecEncoder(std::unique_ptr<rsCodec> c, int offset)
    : dataShards(c->DataShards()),
      parityShards(c->ParityShards()),
      shardSize(dataShards + parityShards),
      // The largest multiple of shardSize: seqids wrap only between groups.
      paws(0xFFFFFFFFu / static_cast<std::uint32_t>(shardSize) *
           static_cast<std::uint32_t>(shardSize)),
      headerOffset(static_cast<std::size_t>(offset)),
      payloadOffset(static_cast<std::size_t>(offset) + fecHeaderSize),
      parityCache(static_cast<std::size_t>(parityShards) * kXmitBufSize),
      parityPtrs(static_cast<std::size_t>(parityShards)),
      parityOut(static_cast<std::size_t>(parityShards)),
      codec(std::move(c)) {
  for (int i = 0; i < parityShards; ++i) {
    parityPtrs[static_cast<std::size_t>(i)] = parity(i) + payloadOffset;
  }
}

void fecEncoder::widenParity(std::size_t n) {
  if (n <= codedLen) return;
  for (std::uint8_t* p : parityPtrs) std::memset(p + codedLen, 0, n - codedLen);
  codedLen = n;
}

void fecEncoder::markData(std::uint8_t* x) {
  store32(x, next);
  store16(x + 4, typeData);
  ++next;
}

void fecEncoder::markParity(std::uint8_t* x) {
  store32(x, next);
  store16(x + 4, typeParity);
  next = (next + 1) % paws;
}

fecEncoder::Shards fecEncoder::encode(std::span<std::uint8_t> b) {
  if (b.size() < payloadOffset + 2 || b.size() > kXmitBufSize) {
    Fatal("fecEncoder: a datagram of " + std::to_string(b.size()) +
          " bytes has no room for the FEC header");
  }
  markData(b.data() + headerOffset);
  store16(b.data() + payloadOffset, static_cast<std::uint16_t>(b.size() - payloadOffset));

  // Parity byte k depends only on byte k of each data shard (shorter shards
  // count as zero-padded), so each shard's share is added to the parity as it
  // passes and none has to be kept. Shards shorter than the codec's vector
  // width (acknowledgements) are coded from a zero-padded copy at that width
  // instead of on its much slower byte-wise path; the extra parity columns are
  // never sent.
  const std::size_t len = b.size() - payloadOffset;
  if (len >= kMinCodedBytes) {
    widenParity(len);
    codec->EncodeUpdate(len, shardCount, b.data() + payloadOffset, parityPtrs);
  } else {
    std::array<std::uint8_t, kMinCodedBytes> padded{};
    std::memcpy(padded.data(), b.data() + payloadOffset, len);
    widenParity(kMinCodedBytes);
    codec->EncodeUpdate(kMinCodedBytes, shardCount, padded.data(), parityPtrs);
  }
  ++shardCount;
  maxSize = std::max(maxSize, b.size());
  if (shardCount < dataShards) return {};

  for (int i = 0; i < parityShards; ++i) {
    std::uint8_t* shard = parity(i);
    markParity(shard + headerOffset);
    parityOut[static_cast<std::size_t>(i)] = {shard, maxSize};
  }
  shardCount = 0;
  maxSize = 0;
  codedLen = 0;  // the next group starts from zero parity
  return parityOut;
}

// ---- fecDecoder ----

std::unique_ptr<fecDecoder> newFECDecoder(int dataShards, int parityShards) {
  auto codec = rsCodec::New(dataShards, parityShards);
  if (!codec) return nullptr;
  return std::make_unique<fecDecoder>(std::move(codec));
}

fecDecoder::fecDecoder(std::unique_ptr<rsCodec> c)
    : rxlimit(3 * static_cast<std::size_t>(c->DataShards() + c->ParityShards())),
      dataShards(c->DataShards()),
      parityShards(c->ParityShards()),
      shardSize(dataShards + parityShards),
      decodeCache(static_cast<std::size_t>(shardSize)),
      codec(std::move(c)) {}

// Adopts the shard counts the auto-tuner sees in the traffic. A coder that
// refuses them leaves the decoder as it was, so that the counts, the coder and
// the caches always agree; false then.
bool fecDecoder::retune() {
  const int a = autoTune_.FindPeriod(true);
  const int b = autoTune_.FindPeriod(false);
  if (a <= 0 || a >= 256 || b <= 0 || b >= 256 || (a == dataShards && b == parityShards))
    return true;
  auto c = rsCodec::New(a, b);
  if (!c) return false;
  codec = std::move(c);
  dataShards = a;
  parityShards = b;
  shardSize = a + b;
  rxlimit = 3 * static_cast<std::size_t>(shardSize);
  decodeCache.assign(static_cast<std::size_t>(shardSize), nullptr);
  return true;
}

std::vector<Buf> fecDecoder::decode(ByteView in) {
  std::vector<Buf> recovered;
  if (in.size() < fecHeaderSizePlus2 || in.size() > kXmitBufSize) return recovered;
  const fecPacket pkt(in);
  const std::uint16_t flag = pkt.flag();
  if (flag != typeData && flag != typeParity) return recovered;
  const std::uint32_t seqid = pkt.seqid();
  // Arrival times only serve the 60 s expiry: the coarse clock is precise enough.
  const std::uint32_t now = currentMsCoarse();

  autoTune_.Sample(flag == typeData, seqid);
  const auto s = static_cast<std::uint32_t>(shardSize);
  const std::uint16_t expected =
      seqid % s < static_cast<std::uint32_t>(dataShards) ? typeData : typeParity;
  if (flag != expected && !retune()) return recovered;

  // Place: after the last held shard that comes before this one.
  std::size_t insertIdx = 0;
  for (std::size_t i = rx.size(); i-- > 0;) {
    const std::uint32_t held = rx[i].seqid;
    if (held == seqid) return recovered;  // duplicate
    if (_itimediff(seqid, held) > 0) {
      insertIdx = i + 1;
      break;
    }
  }
  Buf copy = xmitBuf(in.size());
  std::memcpy(copy.data(), in.data(), in.size());
  rx.insert(rx.begin() + static_cast<std::ptrdiff_t>(insertIdx),
            fecElement{std::move(copy), now, seqid, flag});

  // The group of this shard, and the stretch of rx that can hold it.
  const std::size_t sz = static_cast<std::size_t>(shardSize);
  const std::uint32_t pos = seqid % static_cast<std::uint32_t>(shardSize);
  const std::uint32_t shardBegin = seqid - pos;
  const std::uint32_t shardEnd = shardBegin + static_cast<std::uint32_t>(shardSize) - 1;
  const std::size_t searchBegin = insertIdx >= pos ? insertIdx - pos : 0;
  const std::size_t searchEnd = std::min(searchBegin + sz - 1, rx.size() - 1);

  if (searchEnd - searchBegin + 1 >= static_cast<std::size_t>(dataShards)) {
    std::fill(decodeCache.begin(), decodeCache.end(), nullptr);
    flagCache.reset();
    std::size_t count = 0, dataCount = 0, firstPos = 0, longest = 0;
    for (std::size_t i = searchBegin; i <= searchEnd; ++i) {
      const fecElement& held = rx[i];
      const std::uint32_t sid = held.seqid;
      if (_itimediff(sid, shardEnd) > 0) break;
      if (_itimediff(sid, shardBegin) < 0) continue;
      // The offset inside the group; unlike sid % s it stays unique even for
      // a group that straddles the 32-bit wrap.
      const std::size_t idx = sid - shardBegin;
      decodeCache[idx] = rx[i].buf.data() + fecHeaderSize;
      flagCache.set(idx);
      if (count == 0) firstPos = i;
      ++count;
      if (held.flag == typeData) ++dataCount;
      longest = std::max(longest, held.buf.size() - fecHeaderSize);
    }

    if (dataCount == static_cast<std::size_t>(dataShards)) {
      // Every data shard went to the engine on arrival: nothing to rebuild.
      freeRange(firstPos, count);
    } else if (count >= static_cast<std::size_t>(dataShards)) {
      // Pad the received shards to a common length with zeros.
      for (std::size_t i = firstPos; i < firstPos + count; ++i) {
        Buf& b = rx[i].buf;
        const std::size_t want = fecHeaderSize + longest;
        if (b.size() < want) std::memset(b.data() + b.size(), 0, want - b.size());
        b.resize(want);
      }
      recovered.reserve(static_cast<std::size_t>(dataShards));
      for (std::size_t k = 0; k < static_cast<std::size_t>(dataShards); ++k) {
        if (flagCache.test(k)) continue;
        recovered.push_back(xmitBuf(longest));
        decodeCache[k] = recovered.back().data();
      }
      if (!codec->ReconstructData(longest, decodeCache, flagCache)) recovered.clear();
      freeRange(firstPos, count);
    }
  }

  // Window limit: a shard pushed out unrebuilt is lost to FEC.
  if (rx.size() > rxlimit) {
    if (rx.front().flag == typeData)
      DefaultSnmp.FECShortShards.fetch_add(1);
    freeRange(0, 1);
  }
  // Expiry.
  std::size_t expired = 0;
  while (expired < rx.size() &&
         _itimediff(now, rx[expired].ts) > static_cast<std::int32_t>(fecExpireMs)) {
    ++expired;
  }
  freeRange(0, expired);
  return recovered;
}

void fecDecoder::freeRange(std::size_t first, std::size_t n) {
  // Erasing returns each element's buffer to the pool.
  rx.erase(rx.begin() + static_cast<std::ptrdiff_t>(first),
           rx.begin() + static_cast<std::ptrdiff_t>(first + n));
}

void fecDecoder::release() {
  rx.clear();
}

}  // namespace ombrix::kcp
