/*
 * Checks the forward-error-correction layer at three levels: the Reed-Solomon codec's generator
 * matrix and parity bytes, against a slow independent GF(2^8) construction and fixed vectors; the
 * encoder's in-place header layout and parity shards; and the decoder's rebuilding, holding,
 * expiry, window limit and count tuning. Test shards come from the encoder itself through
 * MakeGroup. They are then fed to a fresh decoder in chosen orders with chosen losses, and each
 * rebuilt region is compared with Expected. The fixture records the global transmit-buffer pool
 * count in SetUp and checks it in TearDown, after removing any clock override, so each test must
 * give back every pooled buffer it takes.
 */
#include "ombrix/kcp/fec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ombrix/base/fatal.h"
#include "ombrix/kcp/clock.h"
#include "ombrix/kcp/rs_codec.h"
#include "ombrix/kcp/snmp.h"
#include "ombrix/kcp/xmit_buf.h"

namespace ombrix::kcp {
namespace {

using Shard = std::vector<std::uint8_t>;

// Reads two hex digits per byte. The i + 1 bound skips a trailing odd digit, and a non-hex pair
// makes std::stoi throw.
Shard FromHex(const std::string& hex) {
  Shard out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Little-endian 32-bit read of the header's sequence id, so bytes 01 00 00 00 read as 1.
std::uint32_t Seqid(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
// Little-endian 16-bit read, used for the header's type and size fields.
std::uint16_t U16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
// Writes v little-endian, so a test can move an encoded shard to any sequence id without encoding
// it again.
void SetSeqid(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// GF(2^8) over 0x11D done the slow way, independent of the coder under test.
std::uint8_t SlowMul(std::uint8_t a, std::uint8_t b) {
  // Shift-and-add: for each set bit of b, the current multiple x of a is XORed into r, then x is
  // doubled and reduced once it reaches bit 8. For example SlowMul(2, 3) gives r = 2 ^ 4 = 6.
  unsigned r = 0, x = a;
  for (; b != 0; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(r);
}
std::uint8_t SlowInv(std::uint8_t a) {
  // Brute-force search over the 255 nonzero bytes; zero has no inverse and falls through to the 0
  // result.
  for (unsigned x = 1; x < 256; ++x) {
    if (SlowMul(a, static_cast<std::uint8_t>(x)) == 1) return static_cast<std::uint8_t>(x);
  }
  return 0;
}

// G = V * inverse(top square of V), by Gauss-Jordan elimination.
std::vector<std::uint8_t> SlowGenerator(int d, int p) {
  // Builds the n-by-d Vandermonde matrix whose row r is 1, r, r^2, ... in the field, so row 0 is a
  // 1 followed by zeros.
  const int n = d + p;
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n * d));
  for (int r = 0; r < n; ++r) {
    std::uint8_t x = 1;
    for (int c = 0; c < d; ++c) {
      v[static_cast<std::size_t>(r * d + c)] = x;
      x = SlowMul(x, static_cast<std::uint8_t>(r));
    }
  }
  // a is a working copy of the top d rows and is reduced to the identity, while inv starts as the
  // identity and receives the same row operations.
  std::vector<std::uint8_t> a(v.begin(), v.begin() + d * d),
      inv(static_cast<std::size_t>(d * d), 0);
  auto at = [d](std::vector<std::uint8_t>& m, int r, int c) -> std::uint8_t& {
    return m[static_cast<std::size_t>(r * d + c)];
  };
  for (int i = 0; i < d; ++i) at(inv, i, i) = 1;
  for (int col = 0; col < d; ++col) {
    int piv = col;
    while (at(a, piv, col) == 0) ++piv;
    for (int c = 0; c < d; ++c) {
      std::swap(at(a, col, c), at(a, piv, c));
      std::swap(at(inv, col, c), at(inv, piv, c));
    }
    // Scaling the pivot row by the pivot's inverse puts a 1 on the diagonal.
    const std::uint8_t f = SlowInv(at(a, col, col));
    for (int c = 0; c < d; ++c) {
      at(a, col, c) = SlowMul(at(a, col, c), f);
      at(inv, col, c) = SlowMul(at(inv, col, c), f);
    }
    // Clearing column col in every other row, above as well as below, leaves a as the identity at
    // the end, so inv needs no back substitution.
    for (int r = 0; r < d; ++r) {
      if (r == col || at(a, r, col) == 0) continue;
      const std::uint8_t g = at(a, r, col);
      for (int c = 0; c < d; ++c) {
        at(a, r, c) ^= SlowMul(g, at(a, col, c));
        at(inv, r, c) ^= SlowMul(g, at(inv, col, c));
      }
    }
  }
  // Multiplying V by that inverse turns the first d rows into the identity. Data shards then pass
  // through unchanged, and only rows d to n-1 produce parity.
  std::vector<std::uint8_t> g(static_cast<std::size_t>(n * d), 0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < d; ++c) {
      std::uint8_t acc = 0;
      for (int k = 0; k < d; ++k) acc ^= SlowMul(at(v, r, k), at(inv, k, c));
      at(g, r, c) = acc;
    }
  }
  return g;
}

// data is taken by value, so the caller's shards are untouched. Every shard must be as long as
// data[0], which sets the parity length.
std::vector<Shard> Encode(rsCodec& rs, std::vector<Shard> data) {
  std::vector<Shard> parity(static_cast<std::size_t>(rs.ParityShards()), Shard(data[0].size()));
  std::vector<std::uint8_t*> in, out;
  for (auto& s : data) in.push_back(s.data());
  for (auto& s : parity) out.push_back(s.data());
  rs.Encode(data[0].size(), in, out);
  return parity;
}

// Every test leaves the buffer pool as it found it.
class FecTest : public ::testing::Test {
 protected:
  // Compares against the count before the test rather than against zero, because buffers from
  // outside the test may still be in use.
  void SetUp() override { inUse_ = XmitPool::Global().InUse(); }
  void TearDown() override {
    // Cleared before the leak check, so that a failing expectation cannot leave the fake clock
    // installed for later tests.
    SetClockOverride(nullptr);
    EXPECT_EQ(XmitPool::Global().InUse(), inUse_) << "pooled buffers leaked";
  }

 private:
  std::int64_t inUse_ = 0;
};

// ---- the code construction ----

TEST_F(FecTest, GeneratorMatchesIndependentImplementation) {
  // Matrix() is row-major with one column per data shard, here 13 rows of 10.
  auto rs = rsCodec::New(10, 3);
  ASSERT_TRUE(rs);
  const std::array<const char*, 3> rows = {"8196afb8d2c4fee80302", "9681b8afc4d2e8fe0203",
                                           "bfd6620a066fdfb70504"};
  auto g = rs->Matrix();
  ASSERT_EQ(g.size(), 13u * 10u);
  // The first ten rows must form the identity, which keeps the code systematic.
  for (int r = 0; r < 10; ++r) {
    for (int c = 0; c < 10; ++c) EXPECT_EQ(g[static_cast<std::size_t>(r * 10 + c)], r == c ? 1 : 0);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(Shard(g.begin() + static_cast<std::ptrdiff_t>((10 + i) * 10),
                    g.begin() + static_cast<std::ptrdiff_t>((11 + i) * 10)),
              FromHex(rows[i]))
        << "parity row " << i;
  }
}

TEST_F(FecTest, GeneratorMatchesConstructionForOtherCounts) {
  // (2, 2) worked by hand: V = [1 0; 1 1; 1 2; 1 3], T^-1 = T, parity rows [3 2] and [2 3].
  auto small = rsCodec::New(2, 2);
  ASSERT_TRUE(small);
  EXPECT_EQ(Shard(small->Matrix().begin(), small->Matrix().end()), (Shard{1, 0, 0, 1, 3, 2, 2, 3}));
  // The counts range from the smallest code up to 200 + 56, which uses all 256 field elements as
  // Vandermonde row values.
  for (auto [d, p] :
       std::vector<std::pair<int, int>>{{1, 1}, {3, 2}, {10, 3}, {20, 10}, {200, 56}}) {
    auto rs = rsCodec::New(d, p);
    ASSERT_TRUE(rs) << d << "+" << p;
    auto want = SlowGenerator(d, p);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), rs->Matrix().begin(), rs->Matrix().end()))
        << d << "+" << p;
  }
}

TEST_F(FecTest, ParityMatchesKnownVectors) {
  auto rs = rsCodec::New(10, 3);
  ASSERT_TRUE(rs);

  // Each parity byte depends only on the data bytes at the same position, so constant data shards
  // give constant parity shards.
  std::vector<Shard> constant;
  for (int c = 0; c < 10; ++c) constant.emplace_back(100, static_cast<std::uint8_t>(c + 1));
  auto parity = Encode(*rs, constant);
  const std::array<std::uint8_t, 3> constantParity = {0x45, 0xf2, 0x12};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(parity[static_cast<std::size_t>(i)],
              Shard(100, constantParity[static_cast<std::size_t>(i)]));

  std::vector<Shard> ramp;
  for (int c = 0; c < 10; ++c) {
    Shard s(24);
    for (int j = 0; j < 24; ++j)
      s[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>((31 * c + 7 * j + 1) % 256);
    ramp.push_back(s);
  }
  // Checks the ramp formula itself, so a change to it fails here rather than at the parity
  // vectors. For c = 9, j = 0 it gives (279 + 1) % 256 = 0x18.
  EXPECT_EQ(ramp[0], FromHex("01080f161d242b323940474e555c636a71787f868d949ba2"));
  EXPECT_EQ(ramp[9], FromHex("181f262d343b424950575e656c737a81888f969da4abb2b9"));
  parity = Encode(*rs, ramp);
  EXPECT_EQ(parity[0], FromHex("0b174524e32a0ebca0f27dca46110a3b15c8da8573e8d193"));
  EXPECT_EQ(parity[1], FromHex("8cb464cec271ef8e41bf1c5d678264e4740bbb555206f012"));
  EXPECT_EQ(parity[2], FromHex("8c3b832af68e57702286a6dd6026a588a4330b1e668e1fe6"));

  // Shard by shard into zeroed parity gives the same bytes.
  std::vector<Shard> updated(3, Shard(24, 0));
  std::vector<std::uint8_t*> out;
  for (auto& u : updated) out.push_back(u.data());
  // Each call adds shard c's contribution into the three outputs, which must start at zero. After
  // all ten calls the sum equals the full encoding because the code is linear.
  for (int c = 0; c < 10; ++c) rs->EncodeUpdate(24, c, ramp[static_cast<std::size_t>(c)].data(), out);
  EXPECT_EQ(updated, parity);
}

TEST_F(FecTest, CountsAboveTheFieldSizeAreRefused) {
  struct Case {
    int d, p;
    bool ok;
  };
  // The cases fix the limits: both counts at least 1 and a sum of at most 256. So 128 + 128 and
  // 255 + 1 pass, while 200 + 57 and 256 + 1 are refused, and the codec, encoder and decoder
  // constructors must agree on each case.
  for (auto c : {Case{1, 1, true}, Case{10, 3, true}, Case{128, 128, true}, Case{255, 1, true},
                 Case{200, 57, false}, Case{256, 1, false}, Case{0, 3, false}, Case{10, 0, false},
                 Case{-1, 3, false}, Case{10, -3, false}}) {
    EXPECT_EQ(rsCodec::New(c.d, c.p) != nullptr, c.ok) << c.d << "+" << c.p;
    EXPECT_EQ(newFECEncoder(c.d, c.p, 0) != nullptr, c.ok) << c.d << "+" << c.p;
    EXPECT_EQ(newFECDecoder(c.d, c.p) != nullptr, c.ok) << c.d << "+" << c.p;
  }
}

TEST_F(FecTest, LargestCodeRebuildsAcrossTheWholeField) {
  auto rs = rsCodec::New(200, 56);
  ASSERT_TRUE(rs);
  std::mt19937 rng(7);
  std::vector<Shard> data(200, Shard(33));
  for (auto& s : data)
    std::generate(s.begin(), s.end(), [&] { return static_cast<std::uint8_t>(rng()); });
  auto parity = Encode(*rs, data);
  std::vector<Shard> all = data;
  all.insert(all.end(), parity.begin(), parity.end());
  rsCodec::ShardSet present;
  present.set();
  for (int lost : {0, 7, 100, 199}) {
    // Lost shards are overwritten with 0xEE so that a rebuild which skipped them cannot pass by
    // chance. present tells the codec which pointers hold valid shards.
    present.reset(static_cast<std::size_t>(lost));
    std::fill(all[static_cast<std::size_t>(lost)].begin(),
              all[static_cast<std::size_t>(lost)].end(), 0xEE);
  }
  std::vector<std::uint8_t*> ptrs;
  for (auto& s : all) ptrs.push_back(s.data());
  // All 256 pointers are passed, with 56 parity shards available to cover the 4 losses.
  ASSERT_TRUE(rs->ReconstructData(33, ptrs, present));
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(all[static_cast<std::size_t>(i)], data[static_cast<std::size_t>(i)]) << i;
}

// ---- encoder layout ----

// A datagram of len bytes: room for the header, then recognisable content.
Shard Datagram(std::size_t len, int tag, std::size_t offset) {
  // Bytes up to offset + fecHeaderSizePlus2 stay 0xAA for the encoder to overwrite. The rest vary
  // with tag and position, so no two shards are alike.
  Shard b(len, 0xAA);
  for (std::size_t j = offset + fecHeaderSizePlus2; j < len; ++j)
    b[j] = static_cast<std::uint8_t>(tag * 37 + j);
  return b;
}

TEST_F(FecTest, GroupLayout) {
  for (std::size_t offset : {std::size_t{0}, std::size_t{20}}) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    // Offsets 0 and 20 check that the header goes at offset and that the bytes before it are left
    // to the caller.
    auto enc = newFECEncoder(10, 3, static_cast<int>(offset));
    ASSERT_TRUE(enc);
    auto rs = rsCodec::New(10, 3);
    // Group 2 holds short datagrams (acknowledgements), whose coded part is
    // shorter than the codec's vector width.
    for (int group = 0; group < 3; ++group) {
      std::vector<Shard> coded;
      std::size_t longest = 0;
      for (int i = 0; i < 10; ++i) {
        // Groups 0 and 1 mix lengths, with one 100-byte datagram; their longest is 60 + 9 * 13 =
        // 177. Group 2 runs from offset + 10 to offset + 19 bytes.
        const std::size_t len = group == 2 ? offset + 10 + static_cast<std::size_t>(i)
                                : i == 4   ? 100
                                           : 60 + static_cast<std::size_t>(i) * 13;
        Shard b = Datagram(len, i, offset);
        auto parity = enc->encode(b);
        const std::uint8_t* h = b.data() + offset;
        // Each group uses 13 consecutive sequence ids, ten for data and then three for parity, so
        // group 1 starts at 13.
        EXPECT_EQ(Seqid(h), static_cast<std::uint32_t>(group * 13 + i));
        EXPECT_EQ(U16(h + 4), typeData);
        // The size field counts its own two bytes plus the payload, that is everything after the
        // 4-byte id and the 2-byte type. A 100-byte datagram at offset 0 therefore gives 100 - 6 =
        // 94.
        EXPECT_EQ(U16(h + 6), len - offset - 6);
        if (len == 100 && offset == 0) {
          EXPECT_EQ(U16(h + 6), 94);
        }
        EXPECT_TRUE(std::all_of(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(offset),
                                [](auto x) { return x == 0xAA; }))
            << "the room before the header is left to the session";
        // The coded region starts at the size field, so a rebuilt shard carries its own true
        // length in its first two bytes.
        coded.emplace_back(b.begin() + static_cast<std::ptrdiff_t>(offset + 6), b.end());
        longest = std::max(longest, len);
        // Parity comes back only from the tenth encode call of a group; the first nine calls
        // return none.
        if (i < 9) {
          EXPECT_TRUE(parity.empty());
          continue;
        }
        ASSERT_EQ(parity.size(), 3u);
        // The reference parity: the coded regions zero-padded to the longest.
        for (auto& c : coded) c.resize(longest - offset - 6, 0);
        auto want = Encode(*rs, coded);
        for (int k = 0; k < 3; ++k) {
          auto shard = parity[static_cast<std::size_t>(k)];
          // A parity shard is as long as the longest datagram of its group, including the room
          // before the header.
          ASSERT_EQ(shard.size(), longest);
          EXPECT_EQ(Seqid(shard.data() + offset), static_cast<std::uint32_t>(group * 13 + 10 + k));
          EXPECT_EQ(U16(shard.data() + offset + 4), typeParity);
          EXPECT_EQ(Shard(shard.begin() + static_cast<std::ptrdiff_t>(offset + 6), shard.end()),
                    want[static_cast<std::size_t>(k)]);
        }
      }
    }
  }
}

TEST_F(FecTest, EncoderRejectsDatagramsWithoutRoomForTheHeader) {
  auto enc = newFECEncoder(10, 3, 20);
  // At offset 20, 27 bytes leave no room for the header and size field, and one byte over
  // kXmitBufSize is too long. Both raise FatalError.
  Shard tooShort(27), tooLong(kXmitBufSize + 1);
  EXPECT_THROW(enc->encode(tooShort), FatalError);
  EXPECT_THROW(enc->encode(tooLong), FatalError);
  // 28 bytes hold the offset plus the header with no payload, so the size field at offset + 6
  // reads 2.
  Shard least(28);
  EXPECT_TRUE(enc->encode(least).empty());
  EXPECT_EQ(U16(least.data() + 26), 2);
}

// ---- decoder ----

// One encoded group, as the receiver sees its shards (from the FEC header on).
struct Group {
  // Stored in the order the encoder produced them: data 0 to 9, then the parity returned with the
  // tenth.
  std::vector<Shard> shards;  // 13 of them: 10 data, 3 parity
  // The maximum over the group of datagram length minus the 6 bytes before the size field.
  std::size_t longest = 0;    // of the coded regions
};

Group MakeGroup(fecEncoder& enc, int base, std::mt19937& rng) {
  Group g;
  for (int i = 0; i < enc.DataShards(); ++i) {
    // Lengths range from 32 to 431 bytes, and base keeps each group's content distinct.
    Shard b = Datagram(24 + 8 + rng() % 400, base + i, 0);
    auto parity = enc.encode(b);
    g.longest = std::max(g.longest, b.size() - 6);
    g.shards.push_back(b);
    for (auto p : parity) g.shards.emplace_back(p.begin(), p.end());
  }
  return g;
}

// The coded region the receiver should rebuild for data shard i.
Shard Expected(const Group& g, std::size_t i) {
  // Rebuilt shards are zero-padded to the group's longest coded region, so the reference is padded
  // the same way.
  Shard want(g.shards[i].begin() + 6, g.shards[i].end());
  want.resize(g.longest, 0);
  return want;
}

TEST_F(FecTest, RebuildsEveryLossOfUpToThreeShards) {
  std::mt19937 rng(1);
  auto enc = newFECEncoder(10, 3, 0);
  const Group g = MakeGroup(*enc, 0, rng);
  ASSERT_EQ(g.shards.size(), 13u);

  int patterns = 0;
  // Each set bit of lost drops one of the 13 shards. Masks with more than three bits exceed the
  // parity count and are skipped.
  for (unsigned lost = 0; lost < (1u << 13); ++lost) {
    if (__builtin_popcount(lost) > 3) continue;
    ++patterns;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < 13; ++i) {
      if (!(lost & (1u << i))) order.push_back(i);
    }
    // Every pattern once in order, and once shuffled. The rebuild happens as
    // soon as ten shards are in: it restores the data shards not among them.
    for (bool shuffled : {false, true}) {
      if (shuffled) std::shuffle(order.begin(), order.end(), rng);
      std::vector<std::size_t> missing;
      // Data shards missing from the first ten arrivals are rebuilt, even those that would arrive
      // later. If the first ten arrivals are all data, nothing is rebuilt.
      for (std::size_t i = 0; i < 10; ++i) {
        if (std::find(order.begin(), order.begin() + 10, i) == order.begin() + 10)
          missing.push_back(i);
      }
      auto dec = newFECDecoder(10, 3);
      for (std::size_t n = 0; n < order.size(); ++n) {
        auto out = dec->decode(g.shards[order[n]]);
        // Only the tenth arrival, n == 9, yields output; shards after it belong to a group that is
        // already done.
        if (n != 9) {
          EXPECT_TRUE(out.empty()) << "mask " << lost << " arrival " << n;
          continue;
        }
        // Rebuilt shards come back in ascending data index, the same order as missing.
        ASSERT_EQ(out.size(), missing.size()) << "mask " << lost;
        for (std::size_t k = 0; k < missing.size(); ++k) {
          EXPECT_EQ(Shard(out[k].span().begin(), out[k].span().end()), Expected(g, missing[k]))
              << "mask " << lost << " shard " << missing[k];
          // The rebuilt region starts with the size field, which restores the datagram's unpadded
          // length.
          EXPECT_EQ(U16(out[k].data()), g.shards[missing[k]].size() - 6);
        }
      }
    }
  }
  // The number of ways to choose at most three of the 13 shards.
  EXPECT_EQ(patterns, 1 + 13 + 78 + 286);
}

TEST_F(FecTest, CompleteDataFreesTheGroupAndLateParityIsHeld) {
  std::mt19937 rng(2);
  auto enc = newFECEncoder(10, 3, 0);
  auto dec = newFECDecoder(10, 3);
  const Group g = MakeGroup(*enc, 0, rng);
  // Ten data shards complete the group without a rebuild, and the decoder frees it.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(dec->decode(g.shards[i]).empty());
  EXPECT_EQ(dec->Held(), 0u);
  // Parity that arrives after its group completed is still held, until release() drops it.
  for (std::size_t i = 10; i < 13; ++i) EXPECT_TRUE(dec->decode(g.shards[i]).empty());
  EXPECT_EQ(dec->Held(), 3u);
  dec->release();
  EXPECT_EQ(dec->Held(), 0u);
}

TEST_F(FecTest, DuplicatesAreIgnored) {
  std::mt19937 rng(3);
  auto enc = newFECEncoder(10, 3, 0);
  auto dec = newFECDecoder(10, 3);
  const Group g = MakeGroup(*enc, 0, rng);
  // Shard 0 lost; shard 1 arrives nine times, then the group completes.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(dec->decode(g.shards[1]).empty());
  // Nine copies of shard 1 count as a single held shard.
  EXPECT_EQ(dec->Held(), 1u);
  for (std::size_t i = 2; i < 10; ++i) EXPECT_TRUE(dec->decode(g.shards[i]).empty());
  // A second copy of shard 5 does not count toward ten, so only the parity shard completes the
  // group.
  EXPECT_TRUE(dec->decode(g.shards[5]).empty());
  auto out = dec->decode(g.shards[10]);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Shard(out[0].span().begin(), out[0].span().end()), Expected(g, 0));
  EXPECT_EQ(dec->Held(), 0u);
}

TEST_F(FecTest, ParityShardsOfDifferentLengthsArePadded) {
  std::mt19937 rng(4);
  auto enc = newFECEncoder(10, 3, 0);
  auto dec = newFECDecoder(10, 3);
  Group g = MakeGroup(*enc, 0, rng);
  // A parity shard cut short cannot rebuild correctly, but it must not break
  // the decoder; the result has the group's longest length.
  g.shards[10].resize(10);
  // Shard 11 is now the longest arrival, one byte beyond the group's real length.
  g.shards[11].push_back(0);
  for (std::size_t i = 2; i < 10; ++i) EXPECT_TRUE(dec->decode(g.shards[i]).empty());
  EXPECT_TRUE(dec->decode(g.shards[10]).empty());
  auto out = dec->decode(g.shards[11]);
  ASSERT_EQ(out.size(), 2u);
  // The rebuild length follows the longest shard that arrived, here shard 11 minus its 6 header
  // bytes.
  EXPECT_EQ(out[0].size(), g.shards[11].size() - 6);
}

TEST_F(FecTest, MalformedShardsAreIgnored) {
  auto dec = newFECDecoder(10, 3);
  // Six bytes end before the size field.
  Shard header = {0, 0, 0, 0, 0xF1, 0};
  // A type value that the decoder does not take as data or parity.
  Shard badFlag = {0, 0, 0, 0, 0xF3, 0, 2, 0};
  // Carries the same type byte as Lone's data shards, so only its length, one byte over
  // kXmitBufSize, sets it apart.
  Shard huge(kXmitBufSize + 1);
  huge[4] = 0xF1;
  for (const Shard& s : {header, badFlag, huge}) EXPECT_TRUE(dec->decode(s).empty());
  EXPECT_EQ(dec->Held(), 0u);
}

// The decoder reads this through SetClockOverride, and the test sets it directly to control each
// shard's age.
std::atomic<std::uint32_t> fakeNow{0};
std::uint32_t FakeClock() {
  return fakeNow.load();
}

// A data shard of group `group` that completes nothing on its own.
Shard Lone(std::uint32_t group) {
  // 40 bytes with a size field of 34 = 40 - 6, placed at the group's first data id, so one shard
  // alone never reaches ten.
  Shard s(40, 0);
  SetSeqid(s.data(), group * 13);
  s[4] = 0xF1;
  s[6] = 34;
  return s;
}

TEST_F(FecTest, HeldShardsExpireAfterSixtySeconds) {
  SetClockOverride(&FakeClock);
  for (std::uint32_t start : {1000u, 0xFFFFF000u}) {  // also across the clock's wrap
    auto dec = newFECDecoder(10, 3);
    // For the second start, start + 60000 passes 2^32, so the ages come out right only as wrapping
    // differences.
    fakeNow = start;
    dec->decode(Lone(1));
    fakeNow = start + 60000;
    dec->decode(Lone(2));
    EXPECT_EQ(dec->Held(), 2u) << "60000 ms old stays";
    fakeNow = start + 60001;
    // At +60001, shard 1 is 60001 ms old and is dropped as shard 3 comes in. At +120001, shard 2
    // goes while shard 3, exactly 60000 ms old, stays. At +200000, shards 3 and 4 are both too
    // old, which leaves only shard 5. Expiry is checked when a shard arrives.
    dec->decode(Lone(3));
    EXPECT_EQ(dec->Held(), 2u) << "60001 ms old is dropped";
    fakeNow = start + 120001;
    dec->decode(Lone(4));
    EXPECT_EQ(dec->Held(), 2u);
    fakeNow = start + 200000;
    dec->decode(Lone(5));
    EXPECT_EQ(dec->Held(), 1u);
  }
}

TEST_F(FecTest, WindowLimitDropsTheOldestAndCountsLostData) {
  auto dec = newFECDecoder(10, 3);
  // The counter is process-wide, so the test compares deltas.
  const auto before = DefaultSnmp.FECShortShards.load();
  // Lone data shards of 39 separate groups fill the decoder's limit without completing anything.
  for (std::uint32_t g = 0; g < 39; ++g) dec->decode(Lone(g));
  EXPECT_EQ(dec->Held(), 39u);
  EXPECT_EQ(DefaultSnmp.FECShortShards.load(), before);
  // The fortieth shard pushes out the oldest one. That was a data shard of an unfinished group, so
  // FECShortShards rises by one.
  dec->decode(Lone(39));
  EXPECT_EQ(dec->Held(), 39u);
  EXPECT_EQ(DefaultSnmp.FECShortShards.load(), before + 1);

  // Parity shards pushed out are not counted.
  auto parityOnly = newFECDecoder(10, 3);
  for (std::uint32_t g = 0; g < 45; ++g) {
    Shard s = Lone(g);
    // Id g * 13 + 11 is the second parity slot of group g.
    SetSeqid(s.data(), g * 13 + 11);
    s[4] = 0xF2;
    parityOnly->decode(s);
  }
  EXPECT_EQ(parityOnly->Held(), 39u);
  EXPECT_EQ(DefaultSnmp.FECShortShards.load(), before + 1);
}

TEST_F(FecTest, GroupsAcrossTheSeqidWrap) {
  std::mt19937 rng(5);
  auto enc = newFECEncoder(10, 3, 0);
  auto dec = newFECDecoder(10, 3);
  // The last group before the wrap starts at paws - 13; the next one at 0.
  const std::uint32_t paws = 0xFFFFFFFFu / 13 * 13;
  // 0xFFFFFFFF / 13 is 330382099; times 13 that gives 4294967287, the largest multiple of 13 that
  // fits.
  ASSERT_EQ(paws, 4294967287u);
  Group before = MakeGroup(*enc, 0, rng), after = MakeGroup(*enc, 50, rng);
  for (std::size_t i = 0; i < 13; ++i) {
    // The ids are rewritten after encoding, so before runs from paws - 13 to paws - 1 and after
    // runs from 0 to 12.
    SetSeqid(before.shards[i].data(), paws - 13 + static_cast<std::uint32_t>(i));
    SetSeqid(after.shards[i].data(), static_cast<std::uint32_t>(i));
  }
  // Interleave the two groups, each missing two data shards.
  std::vector<Shard> arrivals;
  for (std::size_t i = 0; i < 13; ++i) {
    // Each group sends 11 of its 13 shards. For both groups the tenth arrives at i == 11, and
    // before's shard is pushed first.
    if (i != 3 && i != 8) arrivals.push_back(before.shards[i]);
    if (i != 0 && i != 9) arrivals.push_back(after.shards[i]);
  }
  std::vector<Shard> rebuilt;
  for (auto& s : arrivals) {
    for (auto& b : dec->decode(s)) rebuilt.emplace_back(b.span().begin(), b.span().end());
  }
  ASSERT_EQ(rebuilt.size(), 4u);
  // The group before the wrap completes first (its tenth shard arrives first).
  EXPECT_EQ(rebuilt[0], Expected(before, 3));
  EXPECT_EQ(rebuilt[1], Expected(before, 8));
  EXPECT_EQ(rebuilt[2], Expected(after, 0));
  EXPECT_EQ(rebuilt[3], Expected(after, 9));
}

TEST_F(FecTest, AutoTuneAdoptsTheSendersCounts) {
  std::mt19937 rng(6);
  auto enc = newFECEncoder(10, 3, 0);
  // The decoder starts at counts 1 and 1 and has to learn 10 and 3 from the runs of data and
  // parity in the stream.
  auto dec = newFECDecoder(1, 1);
  int groups = 0;
  // The cap of 40 groups stops the loop if the decoder never adapts.
  while ((dec->DataShards() != 10 || dec->ParityShards() != 3) && groups < 40) {
    Group g = MakeGroup(*enc, groups, rng);
    for (auto& s : g.shards) dec->decode(s);  // rebuilds under (1, 1) are meaningless
    ++groups;
  }
  ASSERT_EQ(dec->DataShards(), 10);
  EXPECT_EQ(dec->ParityShards(), 3);
  // 21 groups are 273 shards, more than the 258 samples.
  EXPECT_LE(groups, 21) << "258 samples hold a complete run of each kind";
  // Tuned, it rebuilds.
  dec->release();
  Group g = MakeGroup(*enc, 99, rng);
  std::vector<Buf> out;
  // Shards 0 and 5 are withheld. The tenth arrival is parity shard 11, which rebuilds both, and
  // shard 12 then adds nothing.
  for (std::size_t i = 1; i < 13; ++i) {
    if (i == 5) continue;
    auto r = dec->decode(g.shards[i]);
    for (auto& b : r) out.push_back(std::move(b));
  }
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Shard(out[0].span().begin(), out[0].span().end()), Expected(g, 0));
  EXPECT_EQ(Shard(out[1].span().begin(), out[1].span().end()), Expected(g, 5));
}

TEST_F(FecTest, FindPeriod) {
  autoTune t;
  // No samples have been taken, so no period is found.
  EXPECT_LE(t.FindPeriod(true), 0);
  // Pattern of 4 data, 2 parity over consecutive seqids from 1000.
  for (std::uint32_t seq = 1000; seq < 1000 + 258; ++seq) t.Sample((seq - 1000) % 6 < 4, seq);
  EXPECT_EQ(t.FindPeriod(true), 4);
  EXPECT_EQ(t.FindPeriod(false), 2);
  // A gap in the seqids spoils the run.
  autoTune gap;
  for (std::uint32_t seq = 0; seq < 258; ++seq) {
    // Without id 5 the ids are not consecutive inside the parity run, so no parity period is
    // found.
    if (seq != 5) gap.Sample(seq % 6 < 4, seq);  // inside the first parity run
  }
  EXPECT_EQ(gap.FindPeriod(false), -1);
}

}  // namespace
}  // namespace ombrix::kcp
