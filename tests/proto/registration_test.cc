// This program uses only the public API and never calls a registration
// routine: every start-up registration must be present all the same.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "ombrix/codec/registry.h"
#include "ombrix/core/message_meta.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/util/string_hash.h"
#include "proto/echo_ack.h"

namespace {

using ombrix::AnyMsg;

TEST(StartupRegistration, EchoMessage) {
  const ombrix::MessageMeta* meta = ombrix::MessageMetaByID(1001);
  // ID, type, pointer type and full name must all lead to the same meta object.
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->Codec, ombrix::GetCodec("protobuf"));
  EXPECT_EQ(meta->Type, &ombrix::MessageTypeOf<proto::EchoAck>());
  EXPECT_EQ(meta->TypeName(), "EchoAck");
  EXPECT_EQ(meta->FullName(), "proto.EchoAck");
  // This lookup is keyed by the pointer type of the message.
  EXPECT_EQ(ombrix::MessageMetaByType<proto::EchoAck*>(), meta);
  EXPECT_EQ(ombrix::MessageMetaByFullName("proto.EchoAck"), meta);
  EXPECT_NE(
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("proto.EchoAck"),
      nullptr);
}

TEST(StartupRegistration, CodecsAndSystemMessages) {
  EXPECT_NE(ombrix::GetCodec("protobuf"), nullptr);
  EXPECT_NE(ombrix::GetCodec("binary"), nullptr);
  for (const char* name :
       {"ombrix.SessionAccepted", "ombrix.SessionConnected", "ombrix.SessionConnectError",
        "ombrix.SessionClosed", "ombrix.SessionCloseNotify", "ombrix.SessionInit"}) {
    // System messages are registered under the StringHash of their full name and use the binary
    // codec, not protobuf.
    const ombrix::MessageMeta* meta = ombrix::MessageMetaByID(ombrix::StringHash(name));
    ASSERT_NE(meta, nullptr) << name;
    EXPECT_EQ(meta->FullName(), name);
    EXPECT_EQ(meta->Codec, ombrix::GetCodec("binary"));
  }
}

TEST(EchoThroughTheRegistry, LookupsAndSizes) {
  auto echo = AnyMsg::Make<proto::EchoAck>();
  EXPECT_EQ(ombrix::MessageToID(echo), 1001);
  EXPECT_EQ(ombrix::MessageToName(echo), "EchoAck");
  EXPECT_EQ(ombrix::MessageSize(echo), 0);  // both fields empty: no bytes
  echo.As<proto::EchoAck>()->Msg = "goodjob";
  echo.As<proto::EchoAck>()->Ext = "4";
  // Same 12 bytes as Marshal: 2 + 7 for Msg and 3 for Ext.
  EXPECT_EQ(ombrix::MessageSize(echo), 12);
  EXPECT_EQ(ombrix::MessageToString(echo), "Msg:\"goodjob\" Ext:\"4\" ");
  // An Error built with a message appends its String form, in single quotes after a comma.
  const ombrix::Error err("msg not exists", echo);
  EXPECT_EQ(err.Text(), "msg not exists, 'Msg:\"goodjob\" Ext:\"4\" '");
}

TEST(EchoThroughTheRegistry, EncodeAndDecode) {
  auto echo = AnyMsg::Make<proto::EchoAck>();
  echo.As<proto::EchoAck>()->Msg = "goodjob";
  echo.As<proto::EchoAck>()->Ext = "4";
  ombrix::Bytes out;
  auto enc = ombrix::EncodeMessage(echo, nullptr, out);
  ASSERT_FALSE(enc.err);
  EXPECT_EQ(enc.meta, ombrix::MessageMetaByID(1001));
  EXPECT_EQ(out, echo.As<proto::EchoAck>()->Marshal());

  auto dec = ombrix::DecodeMessage(1001, out);
  ASSERT_FALSE(dec.err);
  EXPECT_EQ(dec.meta, enc.meta);
  ASSERT_TRUE(dec.msg.Is<proto::EchoAck>());
  EXPECT_EQ(dec.msg.As<proto::EchoAck>()->Msg, "goodjob");
  EXPECT_EQ(dec.msg.As<proto::EchoAck>()->Ext, "4");
  // The decoded message is a fresh object, not the one that was encoded.
  EXPECT_FALSE(dec.msg == echo);

  // Empty input is a valid message with both fields empty.
  auto empty = ombrix::DecodeMessage(1001, {});
  ASSERT_FALSE(empty.err);
  EXPECT_EQ(empty.msg.As<proto::EchoAck>()->Msg, "");
  EXPECT_EQ(empty.msg.As<proto::EchoAck>()->Ext, "");

  // 0x08 is field 1 with wire type 0, a varint where Msg needs length-delimited bytes. The error
  // still carries the meta found for ID 1001.
  const std::uint8_t bad[] = {0x08};
  auto malformed = ombrix::DecodeMessage(1001, bad);
  EXPECT_EQ(malformed.meta, enc.meta);
  EXPECT_EQ(malformed.err.Text(), "proto: wrong wireType = 0 for field Msg");
  EXPECT_FALSE(malformed.msg);
}

TEST(EchoThroughTheRegistry, TheCodecResetsBeforeDecoding) {
  auto echo = AnyMsg::Make<proto::EchoAck>();
  echo.As<proto::EchoAck>()->Msg = "stale";
  const std::uint8_t ext[] = {0x12, 0x01, 'x'};
  // EchoAck::Unmarshal keeps fields absent from the input, but the codec clears the message first.
  // That is why Msg "stale" is gone though only Ext was in the input.
  ASSERT_FALSE(ombrix::MustGetCodec("protobuf")->Decode(ext, echo));
  EXPECT_EQ(echo.As<proto::EchoAck>()->Msg, "");
  EXPECT_EQ(echo.As<proto::EchoAck>()->Ext, "x");
}

}  // namespace
