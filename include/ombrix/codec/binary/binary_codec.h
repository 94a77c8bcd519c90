// The "binary" codec (MIME type "application/binary"): the binary object
// encoding of ombrix/binenc/binary.h for registered message types that
// declare their fields (BinaryRecord()). The system messages use it.
#pragma once

#include <string_view>

#include "ombrix/core/codec.h"

namespace ombrix::codec {

class BinaryCodec final : public Codec {
 public:
  // A message whose type is not registered or declares no fields gives
  // binenc::ErrInvalidType().
  Error Encode(const AnyMsg& msg, ContextSet* ctx, Bytes& out) const override;
  Error Decode(ByteView data, const AnyMsg& msg) const override;
  std::string_view MimeType() const override { return "application/binary"; }
  std::string_view Name() const override { return "binary"; }
};

}  // namespace ombrix::codec
