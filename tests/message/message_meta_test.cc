/*
 * Tests the process-wide message registry and MessageMeta. It covers how a full name splits into
 * package and name, which duplicate registrations are refused and with what fatal text, and
 * lookups by type, ID, full name and message. It also covers the size and text helpers, per-meta
 * context values and the built-in session messages. Registrations persist for the process, so each
 * test registers its own types, made by TEST_MESSAGE with one int32 field in a binary record.
 */
#include "ombrix/core/message_meta.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ombrix/base/fatal.h"
#include "ombrix/binenc/binary.h"
#include "ombrix/codec/registry.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/util/string_hash.h"
#include "support/fatal_text.h"

namespace {

using ombrix::AnyMsg;
using ombrix::MessageMeta;
using ombrix::MessageTypeOf;

// Each test registers types of its own: the registry is process-wide.
#define TEST_MESSAGE(Type, Full)                                                           \
  struct Type {                                                                            \
    static constexpr std::string_view kFullName = Full;                                    \
    std::int32_t Value = 0;                                                                \
    static const ombrix::binenc::Record& BinaryRecord() {                                  \
      static const ombrix::binenc::Record r{ombrix::binenc::Field<&Type::Value>("Value")}; \
      return r;                                                                            \
    }                                                                                      \
  }

TEST_MESSAGE(ByPointer, "test.ByPointer");
TEST_MESSAGE(ZeroTwice, "test.ZeroTwice");
TEST_MESSAGE(NoID, "test.NoID");
TEST_MESSAGE(FirstOnID, "test.FirstOnID");
TEST_MESSAGE(SecondOnID, "test.SecondOnID");
TEST_MESSAGE(Plain, "test.Plain");
TEST_MESSAGE(Contexts, "test.Contexts");
namespace a::b::shared {
// These are two types in different namespaces that share one full name, for the
// duplicate-full-name test.
TEST_MESSAGE(Same, "shared.Same");
}
namespace c::shared {
TEST_MESSAGE(Same, "shared.Same");
}

// This type has a String method but no registration, to show that MessageToString uses it
// regardless.
struct Unregistered {
  static constexpr std::string_view kFullName = "test.Unregistered";
  std::string String() const { return "{text}"; }
};

const ombrix::Codec* Binary() {
  return ombrix::MustGetCodec("binary");
}

// Builds a meta for T under the binary codec with the given ID; it is not registered until passed
// to RegisterMessageMeta.
template <class T>
std::unique_ptr<MessageMeta> Meta(std::int64_t id) {
  return std::make_unique<MessageMeta>(Binary(), MessageTypeOf<T>(), id);
}

using ombrix::testing::FatalText;

// Pointer, const and shared_ptr forms all resolve to the one type object of the plain struct,
// whose name and package come from the full name.
TEST(MessageType, PointerAndConstFormsAreTheSameType) {
  const auto& t = MessageTypeOf<ByPointer>();
  EXPECT_EQ(&MessageTypeOf<ByPointer*>(), &t);
  EXPECT_EQ(&MessageTypeOf<const ByPointer>(), &t);
  EXPECT_EQ(&MessageTypeOf<std::shared_ptr<ByPointer>>(), &t);
  EXPECT_EQ(t.name, "ByPointer");
  EXPECT_EQ(t.package, "test");
  EXPECT_EQ(t.FullName(), "test.ByPointer");
  EXPECT_EQ(t.id, std::type_index(typeid(ByPointer)));
}

TEST(MessageType, FullNameSplitsOnTheLastTwoElements) {
  struct Case {
    std::string full, package, name;
  };
  // The package is only the element before the last dot, so a.b.c.Name gives c, and a name without
  // a dot gets an empty package. Both outputs are overwritten, so the presets x and y never
  // survive.
  for (const Case& c : std::vector<Case>{{"proto.EchoAck", "proto", "EchoAck"},
                                         {"a.b.c.Name", "c", "Name"},
                                         {"Bare", "", "Bare"}}) {
    std::string package = "x", name = "y";
    ombrix::detail::SplitFullName(c.full, package, name);
    EXPECT_EQ(package, c.package);
    EXPECT_EQ(name, c.name);
  }
}

TEST(MessageRegistry, SameTypeTwiceThroughAPointerFormFailsByType) {
  MessageMeta* first = ombrix::RegisterMessageMeta(Meta<ByPointer>(30001));
  // FatalText returns the text of the fatal error raised inside the lambda, for comparison.
  EXPECT_EQ(FatalText([] {
              ombrix::RegisterMessageMeta(
                  std::make_unique<MessageMeta>(Binary(), MessageTypeOf<ByPointer*>(), 30002));
            }),
            "Duplicate message meta register by type: 30002 name: ByPointer");
  // The failed registration leaves the first entry in place and enters nothing under 30002.
  EXPECT_EQ(ombrix::MessageMetaByID(30001), first);
  EXPECT_EQ(ombrix::MessageMetaByID(30002), nullptr);
}

TEST(MessageRegistry, SameFullNameFromTwoNamespacesFails) {
  ombrix::RegisterMessageMeta(Meta<a::b::shared::Same>(30011));
  EXPECT_EQ(FatalText([] { ombrix::RegisterMessageMeta(Meta<c::shared::Same>(30012)); }),
            "Duplicate message meta register by fullname: shared.Same");
  // Nothing of the refused record is entered.
  EXPECT_EQ(ombrix::MessageMetaByType<c::shared::Same>(), nullptr);
}

// ID 0 is refused only after the checks by type: ZeroTwice, already registered, gets the
// duplicate-type text even with ID 0.
TEST(MessageRegistry, IDZeroIsRefusedAfterTheTypeAndNameChecks) {
  EXPECT_EQ(FatalText([] { ombrix::RegisterMessageMeta(Meta<NoID>(0)); }),
            "message meta require 'ID' field: NoID");
  EXPECT_EQ(ombrix::MessageMetaByType<NoID>(), nullptr);

  ombrix::RegisterMessageMeta(Meta<ZeroTwice>(30021));
  EXPECT_EQ(FatalText([] { ombrix::RegisterMessageMeta(Meta<ZeroTwice>(0)); }),
            "Duplicate message meta register by type: 0 name: ZeroTwice");
}

// The ID conflict names both types, and the second type is entered under neither its type nor its
// full name.
TEST(MessageRegistry, TwoTypesOnOneIDNameBoth) {
  ombrix::RegisterMessageMeta(Meta<FirstOnID>(30031));
  EXPECT_EQ(FatalText([] { ombrix::RegisterMessageMeta(Meta<SecondOnID>(30031)); }),
            "Duplicate message meta register by id: 30031 type: SecondOnID, pre type: FirstOnID");
  EXPECT_EQ(ombrix::MessageMetaByID(30031)->TypeName(), "FirstOnID");
  EXPECT_EQ(ombrix::MessageMetaByType<SecondOnID>(), nullptr);
  EXPECT_EQ(ombrix::MessageMetaByFullName("test.SecondOnID"), nullptr);
}

TEST(MessageRegistry, LookupsAndHelpers) {
  MessageMeta* meta = ombrix::RegisterMessageMeta(Meta<Plain>(30041));
  EXPECT_EQ(meta->TypeName(), "Plain");
  EXPECT_EQ(meta->FullName(), "test.Plain");
  EXPECT_EQ(ombrix::MessageMetaByType<Plain>(), meta);
  EXPECT_EQ(ombrix::MessageMetaByType(typeid(Plain)), meta);
  EXPECT_EQ(ombrix::MessageMetaByID(30041), meta);
  EXPECT_EQ(ombrix::MessageMetaByFullName("test.Plain"), meta);

  auto msg = AnyMsg::Make<Plain>();
  msg.As<Plain>()->Value = 7;
  EXPECT_EQ(ombrix::MessageMetaByMsg(msg), meta);
  EXPECT_EQ(ombrix::MessageToID(msg), 30041);
  EXPECT_EQ(ombrix::MessageToName(msg), "Plain");
  // The size is 4 bytes, the one int32 field under the binary codec.
  EXPECT_EQ(ombrix::MessageSize(msg), 4);
  EXPECT_EQ(ombrix::MessageToString(msg), "");  // registered, but no text form

  // A fresh, zero-valued instance each time.
  AnyMsg a = meta->NewType(), b = meta->NewType();
  ASSERT_TRUE(a.Is<Plain>());
  EXPECT_EQ(a.As<Plain>()->Value, 0);
  // Two fresh instances of equal value still compare unequal, so == here does not compare by
  // value.
  EXPECT_FALSE(a == b);
}

TEST(MessageRegistry, UnregisteredAndEmptyMessages) {
  // An empty AnyMsg and one of an unregistered type both give a null meta, ID 0, an empty name and
  // size 0.
  for (const AnyMsg& msg : {AnyMsg(), AnyMsg::Make<Unregistered>()}) {
    EXPECT_EQ(ombrix::MessageMetaByMsg(msg), nullptr);
    EXPECT_EQ(ombrix::MessageToID(msg), 0);
    EXPECT_EQ(ombrix::MessageToName(msg), "");
    EXPECT_EQ(ombrix::MessageSize(msg), 0);
  }
  EXPECT_EQ(ombrix::MessageToString(AnyMsg()), "");
  // MessageToString still uses the type's String method although the type is unregistered.
  EXPECT_EQ(ombrix::MessageToString(AnyMsg::Make<Unregistered>()), "{text}");
  EXPECT_EQ(ombrix::MessageMetaByID(0), nullptr);
  EXPECT_EQ(ombrix::MessageMetaByID(987654321), nullptr);
  EXPECT_EQ(ombrix::MessageMetaByType<Unregistered>(), nullptr);
}

TEST(MessageMetaContext, SetGetAndTypedGetters) {
  MessageMeta meta(Binary(), MessageTypeOf<Contexts>(), 1);
  EXPECT_FALSE(meta.GetContext("k"));
  // SetContext returns the meta, so calls chain; setting first again replaces its value.
  meta.SetContext("first", std::string("one"))
      .SetContext("n", std::int64_t{5})
      .SetContext("s", std::string("x"));
  meta.SetContext("first", std::string("uno"));

  auto v = meta.GetContext("first");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::any_cast<std::string>(*v), "uno");
  EXPECT_EQ(meta.GetContextAsString("first", "d"), "uno");
  EXPECT_EQ(meta.GetContextAsString("n", "d"), "d");  // not a string
  EXPECT_EQ(meta.GetContextAsString("none", "d"), "d");
  EXPECT_EQ(meta.GetContextAsInt("n", -1), 5);
  EXPECT_EQ(meta.GetContextAsInt("s", -1), -1);  // a string is not converted
  meta.SetContext("i32", std::int32_t{3});
  EXPECT_EQ(meta.GetContextAsInt("i32", -1), -1);  // only 64-bit integers count
  // An empty std::any is stored as a value, so the key is found but holds nothing.
  meta.SetContext("empty", std::any());
  auto empty = meta.GetContext("empty");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());
}

// Each built-in session message is registered under the binary codec with a positive ID equal to
// StringHash of its full name, and it is found again by that ID.
TEST(SystemMessages, RegisteredWithTheBinaryCodecAndHashedIDs) {
  struct Row {
    std::type_index type;
    const char* full;
  };
  const Row rows[] = {{typeid(ombrix::SessionAccepted), "ombrix.SessionAccepted"},
                      {typeid(ombrix::SessionConnected), "ombrix.SessionConnected"},
                      {typeid(ombrix::SessionConnectError), "ombrix.SessionConnectError"},
                      {typeid(ombrix::SessionClosed), "ombrix.SessionClosed"},
                      {typeid(ombrix::SessionCloseNotify), "ombrix.SessionCloseNotify"},
                      {typeid(ombrix::SessionInit), "ombrix.SessionInit"}};
  for (const Row& r : rows) {
    const MessageMeta* meta = ombrix::MessageMetaByType(r.type);
    ASSERT_NE(meta, nullptr) << r.full;
    EXPECT_EQ(meta->FullName(), r.full);
    EXPECT_EQ(meta->ID, ombrix::StringHash(r.full));
    EXPECT_GT(meta->ID, 0);
    EXPECT_EQ(meta->Codec, ombrix::GetCodec("binary"));
    EXPECT_EQ(ombrix::MessageMetaByID(meta->ID), meta);
  }
  EXPECT_EQ(ombrix::MessageToID(AnyMsg::Make<ombrix::SessionConnected>()),
            ombrix::StringHash("ombrix.SessionConnected"));
}

TEST(SystemMessages, SizesAndTextForms) {
  // SessionClosed with its Reason encodes to 4 bytes; SessionConnected has no fields, so its size
  // is 0 and its text is {}.
  EXPECT_EQ(ombrix::MessageSize(AnyMsg::Make<ombrix::SessionClosed>(
                ombrix::SessionClosed{ombrix::CloseReason::Manual})),
            4);
  EXPECT_EQ(ombrix::MessageSize(AnyMsg::Make<ombrix::SessionConnected>()), 0);
  EXPECT_EQ(ombrix::MessageToString(AnyMsg::Make<ombrix::SessionConnected>()), "{}");
  // The text form prints each field name with the enum's name.
  EXPECT_EQ(ombrix::MessageToString(AnyMsg::Make<ombrix::SessionClosed>(
                ombrix::SessionClosed{ombrix::CloseReason::Manual})),
            "{Reason:Manual}");
  EXPECT_EQ(ombrix::MessageToName(AnyMsg::Make<ombrix::SessionClosed>()), "SessionClosed");
}

}  // namespace
