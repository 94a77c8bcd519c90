// Start-up registration of the echo message: with the protobuf runtime (type
// name and schema file), then with the message registry (ID 1001, codec
// "protobuf"). Nothing refers to this unit; ombrix_echo_proto is an OBJECT
// library so that it is linked, and run, all the same.
#include <memory>

#include "ombrix/codec/protobuf/protobuf_codec.h"
#include "ombrix/codec/registry.h"
#include "ombrix/core/message_meta.h"
#include "proto/echo_ack.h"

namespace proto {

namespace {

constexpr std::int64_t kEchoAckID = 1001;

bool RegisterEchoAck() {
  // The error values exist before the registrations.
  ErrInvalidLengthClientmsgGen();
  ErrIntOverflowClientmsgGen();
  ErrUnexpectedEOF();
  const ombrix::MessageType& type = ombrix::MessageTypeOf<EchoAck>();
  ombrix::codec::RegisterProtoType(EchoAck::kFullName, type);
  ombrix::codec::RegisterProtoFile("clientmsg_gen.proto", EchoAck::FileDescriptor());
  ombrix::RegisterMessageMeta(
      std::make_unique<ombrix::MessageMeta>(ombrix::MustGetCodec("protobuf"), type, kEchoAckID));
  return true;
}

[[maybe_unused]] const bool registered = RegisterEchoAck();

}  // namespace

}  // namespace proto
