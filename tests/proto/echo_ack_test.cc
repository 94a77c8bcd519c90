/*
 * Tests the wire code of proto::EchoAck, a message with two string fields, Msg as field 1 and Ext
 * as field 2. It covers Size and Marshal, the varint helpers encodeVarintClientmsgGen and
 * sovClientmsgGen, Unmarshal with its error texts, skipClientmsgGen for unknown fields, and the
 * compact String form. B builds bytes from ints and Cat splices text between byte runs, so each
 * expected encoding reads as key byte, length bytes, then payload. Unmarshal returns an
 * ombrix::Error that tests true on failure, so ASSERT_FALSE on it means the parse succeeded.
 */
#include "proto/echo_ack.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ombrix::Bytes;
using proto::EchoAck;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes Cat(const Bytes& a, const std::string& s, const Bytes& b = {}) {
  Bytes out = a;
  out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(EchoAckWire, GoodjobEncodesToTwelveBytes) {
  EchoAck m;
  m.Msg = "goodjob";
  m.Ext = "4";
  // 0x0A is field 1 with wire type 2 and 0x12 is field 2 with wire type 2. With their one-byte
  // lengths the total is 2 + 7 for Msg plus 3 for Ext, 12 bytes.
  Bytes want = Cat(B({0x0A, 0x07}), "goodjob", B({0x12, 0x01, '4'}));
  EXPECT_EQ(m.Size(), 12u);
  EXPECT_EQ(m.Marshal(), want);
}

TEST(EchoAckWire, EmptyMessageEncodesToNothing) {
  // Empty proto3 strings are not written, so a default message has size 0 and String prints
  // nothing.
  EchoAck m;
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_TRUE(m.Marshal().empty());
  EXPECT_EQ(m.String(), "");
}

TEST(EchoAckWire, LengthVarintGrowsAtBoundaries) {
  struct Case {
    std::size_t len;
    Bytes prefix;
  };
  // Only Ext is set, so the output is key 0x12, the length varint, then the text. 127 fits in 7
  // bits and takes one byte, while 128 needs two (0x80 0x01). 16383 is the largest two-byte value
  // and 16384 the first that needs three.
  for (const Case& c : std::vector<Case>{{1, B({0x12, 0x01})},
                                         {127, B({0x12, 0x7F})},
                                         {128, B({0x12, 0x80, 0x01})},
                                         {16383, B({0x12, 0xFF, 0x7F})},
                                         {16384, B({0x12, 0x80, 0x80, 0x01})}}) {
    EchoAck m;
    m.Ext = std::string(c.len, 'x');
    Bytes out = m.Marshal();
    ASSERT_EQ(out.size(), c.prefix.size() + c.len) << c.len;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(c.prefix.size())), c.prefix)
        << c.len;
    EXPECT_EQ(m.Size(), out.size());
  }
}

TEST(EchoAckWire, VarintHelpers) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;
  };
  // 300 is binary 1_0010_1100: its low seven bits 0x2C get the continuation bit, giving 0xAC, and
  // the remaining 2 follows. UINT64_MAX needs ten bytes, the last holding only the top bit.
  for (const Case& c : std::vector<Case>{
           {0, B({0})},
           {127, B({0x7F})},
           {128, B({0x80, 0x01})},
           {300, B({0xAC, 0x02})},
           {UINT64_MAX, B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})}}) {
    // The buffer is prefilled with 0xEE and encoding starts at offset 1. The return value is the
    // offset just past the varint, and buf[0] keeping 0xEE shows nothing is written before the
    // offset.
    Bytes buf(12, 0xEE);
    EXPECT_EQ(proto::encodeVarintClientmsgGen(buf, 1, c.v), 1 + c.bytes.size());
    EXPECT_EQ(Bytes(buf.begin() + 1, buf.begin() + 1 + static_cast<long>(c.bytes.size())), c.bytes);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(proto::sovClientmsgGen(c.v), c.bytes.size());
  }
}

TEST(EchoAckWire, RoundTripKeepsRawBytes) {
  EchoAck m;
  // The explicit length 9 keeps the leading NUL in the string, so a zero byte and invalid UTF-8
  // must survive the round trip. The 300 bytes of 0x80 make the Ext length a two-byte varint.
  m.Msg = std::string("\x00\xff\xc3\xa9 tab\t", 9);
  m.Ext = std::string(300, '\x80');
  EchoAck back;
  ASSERT_FALSE(back.Unmarshal(m.Marshal()));
  EXPECT_EQ(back.Msg, m.Msg);
  EXPECT_EQ(back.Ext, m.Ext);
}

struct DecodeCase {
  const char* name;
  Bytes input;
  std::string err;  // "" for success
  std::string msg, ext;
};

TEST(EchoAckWire, Unmarshal) {
  // Eleven varint bytes, more than a 64-bit value can hold.
  const Bytes tenFF = B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  // In "length past end of int64" the length is positive, but adding it to the read position
  // leaves the int64 range, which is reported as a negative length. "huge length" is 0xFFFFFFFF,
  // positive but past the end. In "skip group field 3" the field 1 inside the group is skipped
  // with the group, so Msg stays empty.
  const std::vector<DecodeCase> cases = {
      {"empty", {}, "", "", ""},
      {"goodjob", Cat(B({0x0A, 0x07}), "goodjob", B({0x12, 0x01, '4'})), "", "goodjob", "4"},
      {"key alone", B({0x0A}), "unexpected EOF", "", ""},
      {"short body", Cat(B({0x0A, 0x05}), "abc"), "unexpected EOF", "", ""},
      {"msg as varint", B({0x08, 0x01}), "proto: wrong wireType = 0 for field Msg", "", ""},
      {"ext as fixed32", B({0x15, 1, 2, 3, 4}), "proto: wrong wireType = 5 for field Ext", "", ""},
      {"tag zero", B({0x00}), "proto: EchoAck: illegal tag 0 (wire type 0)", "", ""},
      {"tag zero wire 2", B({0x02}), "proto: EchoAck: illegal tag 0 (wire type 2)", "", ""},
      {"end group", B({0x0C}), "proto: EchoAck: wiretype end group for non-group", "", ""},
      {"negative field number", B({0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: EchoAck: illegal tag -1 (wire type 18446744073709551608)", "", ""},
      {"key overflow", tenFF, "proto: integer overflow", "", ""},
      {"length overflow", Cat(B({0x0A}), "", tenFF), "proto: integer overflow", "", ""},
      {"negative length", B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling", "", ""},
      {"length past end of int64",
       B({0x0A, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}),
       "proto: negative length found during unmarshaling", "", ""},
      {"huge length", B({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}), "unexpected EOF", "", ""},
      {"field twice keeps last", Cat(Cat(B({0x0A, 0x03}), "abc", B({0x0A, 0x03})), "xyz"), "",
       "xyz", ""},
      {"skip varint field 3",
       Cat(Cat(B({0x0A, 0x01}), "a", B({0x18, 0x96, 0x01, 0x12, 0x01})), "b"), "", "a", "b"},
      {"skip fixed64 field 3",
       Cat(Cat(B({0x0A, 0x01}), "a", B({0x19, 1, 2, 3, 4, 5, 6, 7, 8, 0x12, 0x01})), "b"), "", "a",
       "b"},
      {"skip bytes field 3", Cat(Cat(B({0x0A, 0x01}), "a", B({0x1A, 0x02, 9, 9, 0x12, 0x01})), "b"),
       "", "a", "b"},
      {"skip fixed32 field 3",
       Cat(Cat(B({0x0A, 0x01}), "a", B({0x1D, 1, 2, 3, 4, 0x12, 0x01})), "b"), "", "a", "b"},
      {"skip group field 3",
       Cat(B({0x1B, 0x08, 0x01, 0x23, 0x28, 0x05, 0x2C, 0x1C, 0x12, 0x01}), "b"), "", "", "b"},
      {"illegal wire type 6", B({0x1E}), "proto: illegal wireType 6", "", ""},
      {"illegal wire type 7 in group", B({0x1B, 0x1F}), "proto: illegal wireType 7", "", ""},
      {"unterminated group", B({0x1B, 0x08, 0x01}), "unexpected EOF", "", ""},
      {"skipped fixed64 past end", B({0x19, 1, 2}), "unexpected EOF", "", ""},
      {"skipped bytes past end", B({0x1A, 0x05, 1}), "unexpected EOF", "", ""},
      {"skipped negative length",
       B({0x1A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: negative length found during unmarshaling", "", ""},
      {"lone end group at field 3", B({0x1C}), "proto: EchoAck: wiretype end group for non-group",
       "", ""},
  };
  for (const auto& c : cases) {
    EchoAck m;
    ombrix::Error err = m.Unmarshal(c.input);
    EXPECT_EQ(err.Text(), c.err) << c.name;
    // On error the fields are not checked, since Unmarshal may have written some before failing.
    if (c.err.empty()) {
      EXPECT_EQ(m.Msg, c.msg) << c.name;
      EXPECT_EQ(m.Ext, c.ext) << c.name;
    }
  }
}

TEST(EchoAckWire, UnmarshalKeepsAbsentFieldsAndFieldsBeforeAnError) {
  EchoAck m;
  m.Msg = "old";
  m.Ext = "old";
  // Unmarshal does not clear the message first, so a field absent from the input keeps its old
  // value.
  ASSERT_FALSE(m.Unmarshal(Cat(B({0x12, 0x03}), "new")));
  EXPECT_EQ(m.Msg, "old");
  EXPECT_EQ(m.Ext, "new");
  // Msg is stored before the lone 0x12 key runs out of input, so the error leaves the new Msg in
  // place.
  EXPECT_TRUE(m.Unmarshal(Cat(B({0x0A, 0x01}), "z", B({0x12}))));
  EXPECT_EQ(m.Msg, "z");
}

TEST(EchoAckWire, DeeplyNestedGroupsDoNotExhaustTheStack) {
  // The end keys mirror the start keys, so this is one well-formed group nested a million deep,
  // which must parse and return normally.
  Bytes in(1'000'000, 0x1B);  // a million start-group keys of field 3
  in.insert(in.end(), 1'000'000, 0x1C);
  EchoAck m;
  EXPECT_FALSE(m.Unmarshal(in));
  // Dropping the last end key leaves the outermost group open.
  in.pop_back();
  EXPECT_EQ(m.Unmarshal(in).Text(), "unexpected EOF");
}

TEST(EchoAckWire, SkipReportsFieldLength) {
  struct Case {
    Bytes in;
    std::int64_t n;
  };
  for (const Case& c : std::vector<Case>{{B({0x18, 0x96, 0x01}), 3},
                                         {B({0x19}), 9},  // not compared with the input here
                                         {B({0x1D}), 5},
                                         {B({0x1A, 0x02, 7, 7, 9}), 4},
                                         {B({0x1B, 0x1C, 0xFF}), 2},
                                         {B({0x1C, 0x00}), 1}}) {
    // n starts at -7 so each case shows that skip wrote it. It counts the key plus the field body:
    // 0x18 0x96 0x01 is 3, a key with 8 fixed bytes is 9, and key, length and two bytes is 4. A
    // group with its end key is 2 and a lone end-group key is 1, and trailing bytes are never
    // counted.
    std::int64_t n = -7;
    EXPECT_FALSE(proto::skipClientmsgGen(c.in, n));
    EXPECT_EQ(n, c.n);
  }
}

TEST(EchoAckText, CompactForm) {
  struct Case {
    std::string msg, ext, text;
  };
  // Empty fields are left out and each field ends in a space. Tab, newline, carriage return, quote
  // and backslash get backslash escapes, and other bytes outside printable ASCII become
  // three-digit octal, so 0xC3 prints as \303 and 0x7F as \177.
  for (const Case& c : std::vector<Case>{
           {"goodjob", "4", "Msg:\"goodjob\" Ext:\"4\" "},
           {"", "4", "Ext:\"4\" "},
           {"a\tb\nc\rd\"e\\f", "", "Msg:\"a\\tb\\nc\\rd\\\"e\\\\f\" "},
           {"\xc3\xa9\x01\x7f~", "", "Msg:\"\\303\\251\\001\\177~\" "},
       }) {
    EchoAck m;
    m.Msg = c.msg;
    m.Ext = c.ext;
    EXPECT_EQ(m.String(), c.text);
  }
}

}  // namespace
