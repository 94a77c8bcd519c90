// The "protobuf" codec (MIME type "application/x-protobuf"). It encodes and
// decodes registered Protocol Buffers messages: types that bring their own
// Size/MarshalTo/Unmarshal routines (the echo message) and protoc-generated
// classes, whose wire routines are the protobuf runtime's. The message's
// record in the message registry says which (MessageType::proto).
//
// Beside the codec: the registration of schema files and type names with the
// protobuf runtime, which makes a type findable by name and its descriptor
// loadable from the runtime's generated pool.
#pragma once

#include <memory>
#include <string_view>

#include "ombrix/base/bytes.h"
#include "ombrix/core/codec.h"
#include "ombrix/core/message_type.h"

namespace ombrix::codec {

class ProtobufCodec final : public Codec {
 public:
  // Encodes into a buffer of exactly the message's own size. A message whose
  // registered type is not a Protocol Buffers message raises FatalError.
  Error Encode(const AnyMsg& msg, ContextSet* ctx, Bytes& out) const override;
  // Resets msg, then parses data with the message's own routine.
  Error Decode(ByteView data, const AnyMsg& msg) const override;
  std::string_view MimeType() const override { return "application/x-protobuf"; }
  std::string_view Name() const override { return "protobuf"; }
};

// Registers the gzip-compressed FileDescriptorProto gz under fileName and adds
// the file to the runtime's generated descriptor pool. gz must stay alive for
// the life of the process. A file name taken twice, or bytes that do not
// decompress, raise FatalError.
void RegisterProtoFile(std::string_view fileName, ByteView gz);
// The compressed descriptor registered under fileName; empty when none.
ByteView ProtoFileDescriptor(std::string_view fileName);

// Registers type under its protobuf type name ("proto.EchoAck"). A name taken
// twice raises FatalError.
void RegisterProtoType(std::string_view typeName, const MessageType& type);
// The type registered under typeName, or nullptr.
const MessageType* ProtoTypeByName(std::string_view typeName);

}  // namespace ombrix::codec
