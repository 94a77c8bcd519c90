/*
 * Checks the nonceAES128 nonce source through its Init and Fill calls. Successive 16-byte fills
 * must never repeat, and separately initialised sources must differ. Short spans get only a
 * prefix, while longer ones get exactly 16 bytes. Fill must also work without Init and through the
 * Entropy interface.
 */
#include "ombrix/kcp/nonce.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace ombrix::kcp {
namespace {

using Block = std::array<std::uint8_t, 16>;

TEST(NonceTest, ConsecutiveFillsDiffer) {
  nonceAES128 n;
  n.Init();
  std::set<Block> seen;
  for (int i = 0; i < 4096; ++i) {  // crosses many re-randomisations
    Block b{};
    n.Fill(b);
    EXPECT_TRUE(seen.insert(b).second) << "repeated nonce at call " << i;
  }
}

TEST(NonceTest, TwoSourcesAreKeyedIndependently) {
  nonceAES128 a, b;
  a.Init();
  b.Init();
  Block x{}, y{};
  a.Fill(x);
  b.Fill(y);
  EXPECT_NE(x, y);
}

TEST(NonceTest, ShortBuffersGetAPrefixAndLongOnesSixteenBytes) {
  nonceAES128 n;
  n.Init();
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{15},
                          std::size_t{16}, std::size_t{20}}) {
    // Eight guard bytes of 0x5C follow the span, so any write past min(len, 16) shows up as a
    // changed byte.
    std::vector<std::uint8_t> buf(len + 8, 0x5C);
    n.Fill(std::span<std::uint8_t>(buf.data(), len));
    for (std::size_t i = std::min<std::size_t>(len, 16); i < buf.size(); ++i) {
      EXPECT_EQ(buf[i], 0x5C) << "byte " << i << " written for a " << len << "-byte nonce";
    }
  }
}

TEST(NonceTest, ShortFillStillAdvancesTheState) {
  nonceAES128 n;
  n.Init();
  std::array<std::uint8_t, 8> half{};
  Block whole{};
  n.Fill(half);
  n.Fill(whole);
  // The 8-byte fill must not match the start of the next full fill, which shows that a short fill
  // still moves the state on.
  EXPECT_FALSE(std::equal(half.begin(), half.end(), whole.begin()));
}

TEST(NonceTest, FillBeforeInitStillGivesFreshValues) {
  nonceAES128 n;
  Block x{}, y{};
  n.Fill(x);
  n.Fill(y);
  EXPECT_NE(x, y);
  // The value must also not be all zero; an uninitialised source must still produce real output.
  EXPECT_NE(x, Block{});
}

TEST(NonceTest, UsableThroughTheInterface) {
  std::unique_ptr<Entropy> e = std::make_unique<nonceAES128>();
  e->Init();
  Block x{};
  // Called through the base pointer, so Fill dispatches to the nonceAES128 implementation.
  e->Fill(x);
  EXPECT_NE(x, Block{});
}

}  // namespace
}  // namespace ombrix::kcp
