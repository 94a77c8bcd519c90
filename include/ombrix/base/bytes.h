// Byte sequences as they travel between codecs, packets and the transport.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace ombrix {

using Bytes = std::vector<std::uint8_t>;        // owned bytes
using ByteView = std::span<const std::uint8_t>;  // borrowed, read-only bytes

}  // namespace ombrix
