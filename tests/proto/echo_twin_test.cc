// The echo message against a protoc-generated twin with the same fields: each
// must produce the other's bytes and parse the other's output.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "echo_twin.pb.h"
#include "ombrix/codec/protobuf/protobuf_codec.h"
#include "ombrix/codec/registry.h"
#include "ombrix/core/message_meta.h"
#include "proto/echo_ack.h"

namespace {

using ombrix::Bytes;

struct Fields {
  const char* name;
  std::string msg, ext;
};

// Lengths 127, 128, 16383 and 16384 sit on both sides of the one-, two- and three-byte length
// varint limits. The last row carries NUL, 0xFF and 0x80 bytes that must pass unchanged.
std::vector<Fields> Table() {
  return {
      {"both empty", "", ""},
      {"goodjob", "goodjob", "4"},
      {"msg only", "hello", ""},
      {"ext only", "", "world"},
      {"127 bytes", std::string(127, 'a'), std::string(127, 'b')},
      {"128 bytes", std::string(128, 'c'), "x"},
      {"16383 bytes", std::string(16383, 'd'), ""},
      {"16384 bytes", "", std::string(16384, 'e')},
      {"non-ASCII", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", std::string("\x00\xff\x80\x7f", 4)},
  };
}

// A failed serialization is recorded as a test failure, but the helper still returns whatever
// bytes it has.
Bytes Serialize(const twin::EchoAck& t) {
  std::string s;
  EXPECT_TRUE(t.SerializeToString(&s));
  return Bytes(s.begin(), s.end());
}

TEST(EchoAckTwin, SameBytesBothWays) {
  for (const auto& f : Table()) {
    proto::EchoAck ours;
    ours.Msg = f.msg;
    ours.Ext = f.ext;
    twin::EchoAck theirs;
    theirs.set_msg(f.msg);
    theirs.set_ext(f.ext);

    // Each row is checked four ways: our bytes equal the runtime's, the sizes agree, the runtime
    // parses our bytes, and we parse the runtime's.
    const Bytes ourBytes = ours.Marshal();
    EXPECT_EQ(ourBytes, Serialize(theirs)) << f.name;
    EXPECT_EQ(ours.Size(), theirs.ByteSizeLong()) << f.name;

    twin::EchoAck parsed;
    ASSERT_TRUE(parsed.ParseFromArray(ourBytes.data(), static_cast<int>(ourBytes.size())))
        << f.name;
    EXPECT_EQ(parsed.msg(), f.msg) << f.name;
    EXPECT_EQ(parsed.ext(), f.ext) << f.name;

    proto::EchoAck back;
    ASSERT_FALSE(back.Unmarshal(Serialize(theirs))) << f.name;
    EXPECT_EQ(back.Msg, f.msg) << f.name;
    EXPECT_EQ(back.Ext, f.ext) << f.name;
  }
}

TEST(EchoAckTwin, UnknownFieldsFromTheTwinAreSkipped) {
  // A message with extra fields of every wire type, written by the runtime.
  twin::EchoAck theirs;
  theirs.set_msg("m");
  theirs.set_ext("e");
  std::string s = theirs.SerializeAsString();
  const std::string extra(
      "\x18\x96\x01\x21\x01\x02\x03\x04\x05\x06\x07\x08\x2a\x01z\x35\x01\x02\x03\x04", 20);
  // The twin writes Msg "m" first as 0x0A 0x01 'm', so offset 3 lies between the Msg and Ext
  // fields. The 20 inserted bytes must be skipped without touching either field.
  s.insert(s.begin() + 3, extra.begin(), extra.end());  // after the Msg field
  proto::EchoAck ours;
  ASSERT_FALSE(
      ours.Unmarshal(ombrix::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())));
  EXPECT_EQ(ours.Msg, "m");
  EXPECT_EQ(ours.Ext, "e");
}

// Reads the inflated stream chunk by chunk until Next returns false; a stream that fails to
// inflate just yields fewer bytes, which the size check in the caller catches.
std::string Gunzip(ombrix::ByteView gz) {
  google::protobuf::io::ArrayInputStream in(gz.data(), static_cast<int>(gz.size()));
  google::protobuf::io::GzipInputStream unzip(&in, google::protobuf::io::GzipInputStream::GZIP);
  std::string out;
  const void* chunk;
  int n;
  while (unzip.Next(&chunk, &n))
    out.append(static_cast<const char*>(chunk), static_cast<std::size_t>(n));
  return out;
}

TEST(EchoAckDescriptor, DescribesTheMessageExactly) {
  // FileDescriptor holds a gzip-compressed serialized FileDescriptorProto. Its inflated size of
  // 109 bytes pins the exact content before the field-by-field checks.
  const std::string raw = Gunzip(proto::EchoAck::FileDescriptor());
  ASSERT_EQ(raw.size(), 109u);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(raw));
  EXPECT_EQ(file.name(), "clientmsg_gen.proto");
  EXPECT_EQ(file.package(), "proto");
  EXPECT_EQ(file.syntax(), "proto3");
  // Nothing but the generator options.
  const auto& unknown = file.options().GetReflection()->GetUnknownFields(file.options());
  ASSERT_EQ(unknown.field_count(), 6);
  const std::pair<int, std::uint64_t> options[] = {{63017, 1}, {63018, 1}, {63020, 1},
                                                   {63026, 0}, {63034, 0}, {63035, 0}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(unknown.field(i).number(), options[i].first);
    EXPECT_EQ(unknown.field(i).varint(), options[i].second);
  }

  // BuildFile in a fresh pool fails unless the descriptor is valid on its own, without the
  // generated pool.
  google::protobuf::DescriptorPool pool;
  const google::protobuf::FileDescriptor* fd = pool.BuildFile(file);
  ASSERT_NE(fd, nullptr);
  ASSERT_EQ(fd->message_type_count(), 1);
  const google::protobuf::Descriptor* d = fd->message_type(0);
  EXPECT_EQ(d->full_name(), "proto.EchoAck");
  ASSERT_EQ(d->field_count(), 2);
  const char* names[] = {"Msg", "Ext"};
  for (int i = 0; i < 2; ++i) {
    const auto* f = d->field(i);
    EXPECT_EQ(f->name(), names[i]);
    EXPECT_EQ(f->json_name(), names[i]);
    EXPECT_EQ(f->number(), i + 1);
    EXPECT_EQ(f->type(), google::protobuf::FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(f->label(), google::protobuf::FieldDescriptor::LABEL_OPTIONAL);
  }
  // The path {0} is the message's index among the file's top-level message types.
  ASSERT_EQ(proto::EchoAck::DescriptorPath().size(), 1u);
  EXPECT_EQ(proto::EchoAck::DescriptorPath()[0], 0);
}

TEST(EchoAckDescriptor, RegisteredWithTheRuntime) {
  const auto* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("proto.EchoAck");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->file()->name(), "clientmsg_gen.proto");
  EXPECT_EQ(d->field_count(), 2);
  EXPECT_EQ(ombrix::codec::ProtoTypeByName("proto.EchoAck"),
            &ombrix::MessageTypeOf<proto::EchoAck>());
  // The registry hands back the very buffer FileDescriptor exposes, compared by address.
  auto gz = ombrix::codec::ProtoFileDescriptor("clientmsg_gen.proto");
  EXPECT_EQ(gz.data(), proto::EchoAck::FileDescriptor().data());
}

// A user schema: the generated class goes through the same codec.
TEST(GeneratedClassCodec, EncodesAndDecodesThroughTheRegistry) {
  const ombrix::MessageType& type = ombrix::MessageTypeOf<twin::EchoAck>();
  EXPECT_EQ(type.name, "EchoAck");
  EXPECT_EQ(type.package, "twin");
  ASSERT_NE(type.proto, nullptr);
  // Held in a static so the registration under ID 2001 runs once per process, even if the test
  // body runs again.
  static ombrix::MessageMeta* meta = ombrix::RegisterMessageMeta(
      std::make_unique<ombrix::MessageMeta>(ombrix::MustGetCodec("protobuf"), type, 2001));
  EXPECT_EQ(meta->FullName(), "twin.EchoAck");

  for (const auto& f : Table()) {
    auto theirs = std::make_shared<twin::EchoAck>();
    theirs->set_msg(f.msg);
    theirs->set_ext(f.ext);
    Bytes out;
    // Encoding finds the meta from the message's type, so enc.meta must be the one registered
    // above.
    auto enc = ombrix::EncodeMessage(ombrix::AnyMsg::From(theirs), nullptr, out);
    ASSERT_FALSE(enc.err) << f.name;
    EXPECT_EQ(enc.meta, meta);
    proto::EchoAck ours;
    ours.Msg = f.msg;
    ours.Ext = f.ext;
    EXPECT_EQ(out, ours.Marshal()) << f.name;

    auto dec = ombrix::DecodeMessage(2001, out);
    ASSERT_FALSE(dec.err) << f.name;
    const auto* got = dec.msg.As<twin::EchoAck>();
    ASSERT_NE(got, nullptr);
    // Decoding builds a new object rather than reusing the encoded one.
    EXPECT_NE(got, theirs.get());
    EXPECT_EQ(got->msg(), f.msg);
    EXPECT_EQ(got->ext(), f.ext);
  }
  // The length says 5 but only one byte follows. Decoding still reports the meta found for ID 2001
  // but returns no message.
  const std::uint8_t bad[] = {0x0A, 0x05, 'a'};
  auto dec = ombrix::DecodeMessage(2001, bad);
  EXPECT_EQ(dec.meta, meta);
  EXPECT_TRUE(dec.err);
  EXPECT_FALSE(dec.msg);
}

}  // namespace
