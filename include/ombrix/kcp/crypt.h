// BlockCrypt: the packet cipher a session may apply to whole datagrams. The
// transport ships no cipher; callers of DialWithOptions or the listener supply
// one. A cipher must be length-preserving and work in place: the session
// always passes the same buffer as dst and src.
#pragma once

#include <cstdint>
#include <span>

#include "ombrix/base/bytes.h"

namespace ombrix::kcp {

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  // Transforms all of src into dst, which has src's length.
  virtual void Encrypt(std::span<std::uint8_t> dst, ByteView src) = 0;
  virtual void Decrypt(std::span<std::uint8_t> dst, ByteView src) = 0;
};

}  // namespace ombrix::kcp
