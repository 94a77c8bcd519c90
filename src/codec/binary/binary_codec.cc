/*
 * Encodes and decodes messages through the binenc Record attached to their registered message
 * type. A message with no meta or no binary record gets ErrInvalidType, and on Encode out is also
 * emptied.
 */
#include "ombrix/codec/binary/binary_codec.h"

#include "ombrix/binenc/binary.h"
#include "ombrix/core/message_meta.h"

namespace ombrix::codec {

namespace {

const binenc::Record* RecordOf(const AnyMsg& msg) {
  const MessageMeta* meta = MessageMetaByMsg(msg);
  // This is nullptr both for an unregistered message and for a registered type without a binary
  // record.
  return meta ? meta->Type->binary : nullptr;
}

}  // namespace

Error BinaryCodec::Encode(const AnyMsg& msg, ContextSet* /*ctx*/, Bytes& out) const {
  const binenc::Record* rec = RecordOf(msg);
  if (!rec) {
    out.clear();
    return binenc::ErrInvalidType();
  }
  return binenc::WriteRecord(*rec, msg.Get(), out);
}

Error BinaryCodec::Decode(ByteView data, const AnyMsg& msg) const {
  const binenc::Record* rec = RecordOf(msg);
  if (!rec) return binenc::ErrInvalidType();
  return binenc::ReadRecord(*rec, data, msg.Get());
}

}  // namespace ombrix::codec
