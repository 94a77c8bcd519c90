// A small length-preserving packet cipher for tests: every byte is XORed with
// a keystream derived from its position and a key byte, so encrypting twice
// restores the input and any flipped byte breaks the checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ombrix/kcp/crypt.h"

namespace ombrix::kcp::testing {

class XorCipher final : public BlockCrypt {
 public:
  explicit XorCipher(std::uint8_t key = 0x5C) : key_(key) {}

  void Encrypt(std::span<std::uint8_t> dst, ByteView src) override { apply(dst, src); }
  void Decrypt(std::span<std::uint8_t> dst, ByteView src) override { apply(dst, src); }

 private:
  void apply(std::span<std::uint8_t> dst, ByteView src) const {
    for (std::size_t i = 0; i < src.size(); ++i) {
      dst[i] = static_cast<std::uint8_t>(src[i] ^ key_ ^ (i * 31u) ^ (i >> 8));
    }
  }
  std::uint8_t key_;
};

}  // namespace ombrix::kcp::testing
