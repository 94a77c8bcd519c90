// StringHash: the 16-bit string hash from which the system messages take
// their IDs. Over the string's code points c (UTF-8; an invalid byte counts as
// U+FFFD): hash = hash * 33 + c * 129, kept to 16 bits, starting at 0.
#pragma once

#include <cstdint>
#include <string_view>

namespace ombrix {

std::uint16_t StringHash(std::string_view s);

}  // namespace ombrix
