// Codec: one serialisation format for message values.
#pragma once

#include <string_view>

#include "ombrix/base/bytes.h"
#include "ombrix/base/error.h"
#include "ombrix/core/any_msg.h"
#include "ombrix/core/context_set.h"

namespace ombrix {

class Codec {
 public:
  virtual ~Codec() = default;
  // Fills the fresh, zero-valued message msg from data.
  virtual Error Decode(ByteView data, const AnyMsg& msg) const = 0;
  // Serialises msg into out (replacing its content). ctx is the sending
  // session's context set, passed through unchanged; it may be null.
  virtual Error Encode(const AnyMsg& msg, ContextSet* ctx, Bytes& out) const = 0;
  // For example "application/x-protobuf".
  virtual std::string_view MimeType() const = 0;
  // The registered codec name, for example "binary".
  virtual std::string_view Name() const = 0;
};

// Optional second interface: a codec that can take back what an encoded value
// holds (a pooled buffer, say) once the caller is done with it.
class CodecRecycler {
 public:
  virtual ~CodecRecycler() = default;
  virtual void Free(Bytes& data, ContextSet* ctx) const = 0;
};

}  // namespace ombrix
