/*
 * Exercises the process-wide codec and message registries. Codecs are looked up by exact name.
 * Registering a name twice, or demanding a missing one with MustGetCodec, ends in a fatal error
 * whose text FatalText captures. EncodeMessage and DecodeMessage find a message's meta (its codec,
 * type and numeric ID) by type or by ID, run that codec, and report the meta alongside any error.
 * Registrations stay for the rest of the process, so the test codecs and messages use their own
 * "test." names and high IDs.
 */
#include "ombrix/codec/registry.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ombrix/base/fatal.h"
#include "ombrix/binenc/binary.h"
#include "ombrix/core/sysmsg.h"
#include "support/fatal_text.h"

namespace {

using ombrix::AnyMsg;
using ombrix::Bytes;

using ombrix::testing::FatalText;

TEST(CodecRegistry, BuiltInCodecs) {
  const ombrix::Codec* pb = ombrix::GetCodec("protobuf");
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->Name(), "protobuf");
  EXPECT_EQ(pb->MimeType(), "application/x-protobuf");
  const ombrix::Codec* bin = ombrix::GetCodec("binary");
  ASSERT_NE(bin, nullptr);
  EXPECT_EQ(bin->Name(), "binary");
  EXPECT_EQ(bin->MimeType(), "application/binary");
  EXPECT_EQ(ombrix::MustGetCodec("binary"), bin);
  // Lookups neither fold case nor trim spaces.
  EXPECT_EQ(ombrix::GetCodec("Binary"), nullptr);  // names match exactly
  EXPECT_EQ(ombrix::GetCodec("binary "), nullptr);
}

// A minimal codec whose Encode always produces 1, 2, 3 and whose Decode does nothing; only its
// name varies.
class NamedCodec : public ombrix::Codec {
 public:
  explicit NamedCodec(std::string name) : name_(std::move(name)) {}
  ombrix::Error Decode(ombrix::ByteView, const AnyMsg&) const override { return {}; }
  ombrix::Error Encode(const AnyMsg&, ombrix::ContextSet*, Bytes& out) const override {
    out = {1, 2, 3};
    return {};
  }
  std::string_view MimeType() const override { return "test/named"; }
  std::string_view Name() const override { return name_; }

 private:
  std::string name_;
};

TEST(CodecRegistry, DuplicateNameIsFatal) {
  // The built-in binary codec already holds that name.
  EXPECT_EQ(FatalText([] { ombrix::RegisterCodec(std::make_unique<NamedCodec>("binary")); }),
            "duplicate codec: binary");
  // RegisterCodec returns the stored codec, which later lookups hand back as the same pointer.
  const ombrix::Codec* mine = ombrix::RegisterCodec(std::make_unique<NamedCodec>("test.dup"));
  EXPECT_EQ(ombrix::GetCodec("test.dup"), mine);
  EXPECT_EQ(FatalText([] { ombrix::RegisterCodec(std::make_unique<NamedCodec>("test.dup")); }),
            "duplicate codec: test.dup");
}

TEST(CodecRegistry, MustGetCodecHints) {
  struct Case {
    const char* name;
    const char* module;
  };
  for (const Case& c :
       {Case{"xml", "package/to/your/codec"}, Case{"json", "ombrix/codec/json"},
        Case{"httpjson", "ombrix/codec/httpjson"}, Case{"quillpack", "ombrix/codec/quillpack"},
        Case{"JSON", "package/to/your/codec"}}) {
    // Known codec names get a module hint and other names get a generic placeholder. "JSON" gets
    // the placeholder because matching is case-sensitive.
    EXPECT_EQ(FatalText([&] { ombrix::MustGetCodec(c.name); }),
              std::string("codec not found '") + c.name +
                  "'\ntry to add code below:\nimport (\n  _ \"" + c.module + "\"\n)\n\n");
  }
}

// A codec that also implements CodecRecycler. It records the arguments of Free and clears the
// buffer it is given.
class RecyclingCodec : public NamedCodec, public ombrix::CodecRecycler {
 public:
  RecyclingCodec() : NamedCodec("test.recycling") {}
  void Free(Bytes& data, ombrix::ContextSet* ctx) const override {
    freed_size = data.size();
    freed_ctx = ctx;
    data.clear();
  }
  // Free is const, so the fields it records into are mutable.
  mutable std::size_t freed_size = 0;
  mutable ombrix::ContextSet* freed_ctx = nullptr;
};

TEST(CodecRegistry, FreeCodecResourceOnlyForRecyclers) {
  auto* recycling =
      static_cast<const RecyclingCodec*>(ombrix::RegisterCodec(std::make_unique<RecyclingCodec>()));
  Bytes data{1, 2, 3};
  auto* ctx = reinterpret_cast<ombrix::ContextSet*>(0x10);  // passed through, never used
  // The codec's Free receives the caller's buffer and context unchanged.
  ombrix::FreeCodecResource(recycling, data, ctx);
  EXPECT_EQ(recycling->freed_size, 3u);
  EXPECT_EQ(recycling->freed_ctx, ctx);
  EXPECT_TRUE(data.empty());

  Bytes kept{4, 5};
  // The binary codec is not a recycler and a null codec is accepted; both calls leave the data as
  // it was.
  ombrix::FreeCodecResource(ombrix::GetCodec("binary"), kept, nullptr);
  ombrix::FreeCodecResource(nullptr, kept, nullptr);
  EXPECT_EQ(kept.size(), 2u);
}

struct NotRegistered {
  static constexpr std::string_view kFullName = "test.NotRegistered";
  std::string String() const { return "{nr}"; }
};

TEST(EncodeDecode, UnregisteredMessageOrID) {
  Bytes out{9};
  // NotRegistered has a name and a text form but no meta. Encoding therefore fails and uses the
  // message's String as the error context.
  auto enc = ombrix::EncodeMessage(AnyMsg::Make<NotRegistered>(), nullptr, out);
  EXPECT_EQ(enc.meta, nullptr);
  EXPECT_EQ(enc.err.Message(), "msg not exists");
  EXPECT_EQ(enc.err.Text(), "msg not exists, '{nr}'");
  // A failed encode also clears the caller's buffer, which held 9.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ombrix::MessageMetaByType<NotRegistered>(), nullptr);

  auto empty = ombrix::EncodeMessage(AnyMsg(), nullptr, out);
  EXPECT_EQ(empty.meta, nullptr);
  EXPECT_EQ(empty.err.Message(), "msg not exists");

  for (std::int64_t id : {4242, 1234, 0}) {
    // Decoding an unknown ID reports that ID as the context and yields an empty handle.
    auto dec = ombrix::DecodeMessage(id, {});
    EXPECT_EQ(dec.meta, nullptr);
    EXPECT_FALSE(dec.msg);
    EXPECT_EQ(dec.err.Text(), "msg not exists, '" + std::to_string(id) + "'");
  }
}

TEST(EncodeDecode, SystemMessagesThroughTheBinaryCodec) {
  auto closed =
      AnyMsg::Make<ombrix::SessionClosed>(ombrix::SessionClosed{ombrix::CloseReason::Manual});
  Bytes out;
  auto enc = ombrix::EncodeMessage(closed, nullptr, out);
  ASSERT_FALSE(enc.err);
  ASSERT_NE(enc.meta, nullptr);
  EXPECT_EQ(enc.meta->FullName(), "ombrix.SessionClosed");
  // Manual is 1 in the four-byte enumeration encoding.
  EXPECT_EQ(out, (Bytes{1, 0, 0, 0}));

  auto dec = ombrix::DecodeMessage(enc.meta->ID, out);
  ASSERT_FALSE(dec.err);
  EXPECT_EQ(dec.meta, enc.meta);
  ASSERT_TRUE(dec.msg.Is<ombrix::SessionClosed>());
  EXPECT_EQ(dec.msg.As<ombrix::SessionClosed>()->Reason, ombrix::CloseReason::Manual);
  // Handles compare by their shared object, and decoding makes a new one.
  EXPECT_FALSE(dec.msg == closed);  // a fresh instance

  auto connected = ombrix::EncodeMessage(AnyMsg::Make<ombrix::SessionConnected>(), nullptr, out);
  ASSERT_FALSE(connected.err);
  EXPECT_TRUE(out.empty());

  const std::uint8_t two[] = {1, 0};
  // Two bytes fall short of the four the reason needs, yet the meta is still found by ID.
  auto cut = ombrix::DecodeMessage(enc.meta->ID, two);
  EXPECT_EQ(cut.meta, enc.meta);
  EXPECT_EQ(cut.err.Text(), "out of data");
  EXPECT_FALSE(cut.msg);
}

struct Named {
  static constexpr std::string_view kFullName = "test.Named";
  std::string Name;
  static const ombrix::binenc::Record& BinaryRecord() {
    static const ombrix::binenc::Record r{ombrix::binenc::Field<&Named::Name>("Name")};
    return r;
  }
};

TEST(EncodeDecode, CodecErrorsPassThroughWithTheRecord) {
  // Being static, the registration happens once per process even if the test body runs again.
  static ombrix::MessageMeta* meta =
      ombrix::RegisterMessageMeta(std::make_unique<ombrix::MessageMeta>(
          ombrix::MustGetCodec("binary"), ombrix::MessageTypeOf<Named>(), 40001));
  auto named = AnyMsg::Make<Named>();
  named.As<Named>()->Name.assign(70000, 'n');
  Bytes out{1};
  auto enc = ombrix::EncodeMessage(named, nullptr, out);
  EXPECT_EQ(enc.meta, meta);
  EXPECT_TRUE(enc.err.Is(ombrix::binenc::ErrTooLong()));
  // The codec's own error comes back unchanged together with the meta, and the output is emptied.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(ombrix::MessageSize(named), 0);  // a failed encoding counts as empty
}

struct Unwalkable {
  static constexpr std::string_view kFullName = "test.Unwalkable";
  int Value = 0;
};

TEST(Codecs, WrongKindsOfMessages) {
  // A registered type the binary encoding cannot walk.
  ombrix::RegisterMessageMeta(std::make_unique<ombrix::MessageMeta>(
      ombrix::MustGetCodec("binary"), ombrix::MessageTypeOf<Unwalkable>(), 40002));
  Bytes out;
  // Unwalkable has no BinaryRecord, so the binary codec refuses it in both directions with
  // ErrInvalidType.
  EXPECT_TRUE(ombrix::EncodeMessage(AnyMsg::Make<Unwalkable>(), nullptr, out)
                  .err.Is(ombrix::binenc::ErrInvalidType()));
  EXPECT_TRUE(ombrix::DecodeMessage(40002, Bytes{1}).err.Is(ombrix::binenc::ErrInvalidType()));
  // A message that is not a Protocol Buffers message is a programming error.
  const ombrix::Codec* pb = ombrix::MustGetCodec("protobuf");
  // FatalText gives "(no fatal error)" when the call completes normally, so any other text means a
  // fatal error was raised.
  EXPECT_NE(FatalText([&] { pb->Encode(AnyMsg::Make<ombrix::SessionInit>(), nullptr, out); }),
            "(no fatal error)");
  EXPECT_NE(FatalText([&] { pb->Decode({}, AnyMsg::Make<ombrix::SessionInit>()); }),
            "(no fatal error)");
}

}  // namespace
