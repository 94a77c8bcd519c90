// DecodeMessage on arbitrary IDs and bytes: the first two bytes pick an ID
// (the system messages' and the echo message's 1001 among them), the rest is
// the body. No crash, no read past the input; a decoded message re-encodes
// through its record's codec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ombrix/codec/registry.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/util/string_hash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::int64_t kClosed = ombrix::StringHash("ombrix.SessionClosed");
  if (size < 2) return 0;
  std::int64_t id = data[0] | (data[1] << 8);
  if (id == 0xFFFF) id = kClosed;  // make the one system message with a body easy to reach
  auto dec = ombrix::DecodeMessage(id, ombrix::ByteView(data + 2, size - 2));
  if (dec.err) return 0;
  if (!dec.msg || !dec.meta) std::abort();
  ombrix::Bytes out;
  if (ombrix::EncodeMessage(dec.msg, nullptr, out).err) std::abort();
  return 0;
}
