/*
 * Checks the binary record encoding end to end. Each test builds a record, usually the one-field
 * One<V>, writes it with BinaryWrite, compares the bytes and reads them back with BinaryRead.
 * Integers and floats are fixed-width little-endian. Strings, byte slices, sequences and even
 * fixed arrays carry a 16-bit little-endian count before their elements, and a record is its
 * fields in order. Failures are matched by identity against the package's error values, and
 * unsupported kinds by the text of the fatal error they raise.
 */
#include "ombrix/binenc/binary.h"

#include <any>
#include <array>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix/core/sysmsg.h"
#include "support/fatal_text.h"

namespace {

using ombrix::Bytes;
using ombrix::binenc::BinaryRead;
using ombrix::binenc::BinaryWrite;
using ombrix::binenc::Field;
using ombrix::binenc::Record;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

using ombrix::testing::FatalText;

// A record with one field of type V named "V".
template <class V>
struct One {
  V v{};
  static const Record& BinaryRecord() {
    static const Record r{Field<&One::v>("V")};
    return r;
  }
};

template <class V>
Bytes Write(const V& v) {
  One<V> rec;
  rec.v = v;
  // The 0xEE pre-fill never shows up in any expected encoding, which shows that BinaryWrite
  // replaces the buffer instead of appending to it.
  Bytes out{0xEE};
  EXPECT_FALSE(BinaryWrite(rec, out));
  return out;
}

template <class V>
V Read(const Bytes& in) {
  One<V> rec;
  EXPECT_FALSE(BinaryRead(in, rec));
  return rec.v;
}

template <class V>
void RoundTrip(const V& v, const Bytes& want) {
  const Bytes got = Write(v);
  EXPECT_EQ(got, want) << typeid(V).name();
  EXPECT_EQ(Read<V>(got), v) << typeid(V).name();
  // dataSize must predict exactly the number of bytes written.
  EXPECT_EQ(ombrix::binenc::dataSize(v), static_cast<std::int64_t>(want.size()));
}

TEST(BinaryEncoding, FixedWidthKindsAreLittleEndian) {
  RoundTrip(true, B({1}));
  RoundTrip(false, B({0}));
  RoundTrip(std::int8_t{-1}, B({0xFF}));
  RoundTrip(std::uint8_t{0x80}, B({0x80}));
  RoundTrip(std::int16_t{-2}, B({0xFE, 0xFF}));
  RoundTrip(std::uint16_t{0x1234}, B({0x34, 0x12}));
  // -123456 is 0xFFFE1DC0 in two's complement, written low byte first.
  RoundTrip(std::int32_t{-123456}, B({0xC0, 0x1D, 0xFE, 0xFF}));
  RoundTrip(std::uint32_t{0xDEADBEEF}, B({0xEF, 0xBE, 0xAD, 0xDE}));
  RoundTrip(std::int64_t{INT64_MIN}, B({0, 0, 0, 0, 0, 0, 0, 0x80}));
  RoundTrip(std::uint64_t{0x0102030405060708}, B({8, 7, 6, 5, 4, 3, 2, 1}));
  // 1.5f has the bit pattern 0x3FC00000, and -2.0 as a double is 0xC000000000000000.
  RoundTrip(1.5f, B({0x00, 0x00, 0xC0, 0x3F}));
  RoundTrip(-2.0, B({0, 0, 0, 0, 0, 0, 0, 0xC0}));
  // The CloseReason enumeration takes four bytes, so Manual (1) writes as 1, 0, 0, 0.
  RoundTrip(ombrix::CloseReason::Manual, B({1, 0, 0, 0}));
}

TEST(BinaryEncoding, LengthPrefixedKinds) {
  RoundTrip(std::string("abc"), B({3, 0, 'a', 'b', 'c'}));
  RoundTrip(std::string(), B({0, 0}));
  RoundTrip(Bytes{9, 8}, B({2, 0, 9, 8}));
  RoundTrip(std::vector<std::uint16_t>{1, 2}, B({2, 0, 1, 0, 2, 0}));
  RoundTrip(std::vector<std::uint16_t>{}, B({0, 0}));
  RoundTrip(std::vector<std::string>{"a", ""}, B({2, 0, 1, 0, 'a', 0, 0}));
  // A fixed array still writes its count, so two elements are preceded by 2, 0.
  RoundTrip(std::array<std::int16_t, 2>{-1, 3}, B({2, 0, 0xFF, 0xFF, 3, 0}));
}

struct Mixed {
  std::int16_t n = 0;
  std::string s;
  static const Record& BinaryRecord() {
    static const Record r{Field<&Mixed::n>("N"), Field<&Mixed::s>("S")};
    return r;
  }
};

TEST(BinaryEncoding, RecordIsItsFieldsInOrder) {
  Mixed m;
  m.n = -2;
  m.s = "abc";
  Bytes out;
  ASSERT_FALSE(BinaryWrite(m, out));
  EXPECT_EQ(out, B({0xFE, 0xFF, 0x03, 0x00, 0x61, 0x62, 0x63}));
  Mixed back;
  ASSERT_FALSE(BinaryRead(out, back));
  EXPECT_EQ(back.n, -2);
  EXPECT_EQ(back.s, "abc");
}

struct Nested {
  Mixed head;
  std::vector<Mixed> list;
  std::array<std::string, 2> names;
  static const Record& BinaryRecord() {
    static const Record r{Field<&Nested::head>("Head"), Field<&Nested::list>("List"),
                          Field<&Nested::names>("Names")};
    return r;
  }
};

TEST(BinaryEncoding, NestedRecordsSequencesAndArrays) {
  Nested n;
  n.head.n = 1;
  n.head.s = "x";
  n.list.resize(2);
  n.list[0].n = 2;
  n.list[1].n = 3;
  n.list[1].s = "yz";
  n.names = {"p", "q"};
  Bytes out;
  ASSERT_FALSE(BinaryWrite(n, out));
  // Head is n then s. List is a count of 2 followed by two Mixed records, the first with an empty
  // string. Names is a count followed by two strings.
  EXPECT_EQ(out, B({1, 0, 1, 0, 'x',                            //
                    2, 0, 2, 0, 0,   0, 3, 0,  2, 0, 'y', 'z',  //
                    2, 0, 1, 0, 'p', 1, 0, 'q'}));
  Nested back;
  back.list.resize(1);
  back.list[0].s = "old";
  ASSERT_FALSE(BinaryRead(out, back));
  EXPECT_EQ(back.head.s, "x");
  ASSERT_EQ(back.list.size(), 2u);  // replaced, not appended
  EXPECT_EQ(back.list[1].n, 3);
  EXPECT_EQ(back.list[1].s, "yz");
  EXPECT_EQ(back.names[1], "q");
}

TEST(BinaryEncoding, SystemMessages) {
  ombrix::SessionClosed closed{ombrix::CloseReason::Manual};
  Bytes out;
  ASSERT_FALSE(BinaryWrite(closed, out));
  EXPECT_EQ(out, B({1, 0, 0, 0}));
  ASSERT_FALSE(BinaryWrite(ombrix::SessionConnected{}, out));
  // SessionConnected has no fields, so writing it empties the buffer that still held the
  // SessionClosed bytes.
  EXPECT_TRUE(out.empty());
}

TEST(BinaryRead, EmptyInputLeavesTheRecordAlone) {
  One<std::int32_t> rec;
  rec.v = 42;
  // Zero bytes of input reads nothing and is no error, while two bytes for an int32 are an error.
  EXPECT_FALSE(BinaryRead({}, rec));
  EXPECT_EQ(rec.v, 42);
}

TEST(BinaryRead, ShortOrTruncatedInputIsOutOfData) {
  struct Case {
    const char* name;
    std::function<ombrix::Error()> read;
  };
  const Case cases[] = {
      {"int32 from 2 bytes",
       [] {
         One<std::int32_t> r;
         return BinaryRead(B({1, 2}), r);
       }},
      {"string body short",
       [] {
         One<std::string> r;
         return BinaryRead(B({5, 0, 'a'}), r);
       }},
      {"string length cut",
       [] {
         Mixed r;
         // Mixed reads n from 1, 0, then needs two bytes for the string length but finds only one.
         return BinaryRead(B({1, 0, 9}), r);
       }},
      {"sequence count larger than the input",
       [] {
         One<std::vector<std::uint32_t>> r;
         // A count of 65535 four-byte elements needs far more than the four bytes that follow it.
         return BinaryRead(B({0xFF, 0xFF, 1, 2, 3, 4}), r);
       }},
      {"sequence element cut",
       [] {
         One<std::vector<std::string>> r;
         // The first of the two strings is empty (length 0, 0), and the second string's length is
         // cut after one byte.
         return BinaryRead(B({2, 0, 0, 0, 3}), r);
       }},
  };
  for (const auto& c : cases) {
    // Each lambda builds its own record, so calling read twice makes two independent attempts.
    EXPECT_EQ(c.read().Text(), "out of data") << c.name;
    EXPECT_TRUE(c.read().Is(ombrix::binenc::ErrOutOfData())) << c.name;
  }
}

TEST(BinaryRead, BoolIsAnyNonZeroByteAndTrailingBytesAreIgnored) {
  EXPECT_TRUE(Read<bool>(B({2})));
  EXPECT_TRUE(Read<bool>(B({0x80, 0, 0})));
  EXPECT_FALSE(Read<bool>(B({0, 1})));
  // Only the first two bytes form the uint16, and the rest are left unread without an error.
  EXPECT_EQ(Read<std::uint16_t>(B({1, 0, 0xFF, 0xFF})), 1);
}

struct Guarded {
  std::array<std::uint8_t, 2> arr{7, 7};
  std::uint8_t after = 0x55;
  static const Record& BinaryRecord() {
    static const Record r{Field<&Guarded::arr>("Arr")};
    return r;
  }
};

TEST(BinaryRead, ArrayCountBeyondItsLengthNeverWritesPastIt) {
  Guarded g;
  // A count of 3 for a two-element array is refused, and the field after the array keeps 0x55.
  EXPECT_TRUE(BinaryRead(B({3, 0, 1, 2, 3}), g).Is(ombrix::binenc::ErrArrayOverflow()));
  EXPECT_EQ(g.after, 0x55);
  Guarded h;
  // The input must hold the array's full size; elements beyond the count keep their values.
  EXPECT_TRUE(BinaryRead(B({1, 0, 9}), h).Is(ombrix::binenc::ErrOutOfData()));
  ASSERT_FALSE(BinaryRead(B({1, 0, 9, 0xAA}), h));
  EXPECT_EQ(h.arr[0], 9);
  EXPECT_EQ(h.arr[1], 7);
}

TEST(BinaryWrite, LengthsOverSixteenBitsAreRefusedNotTruncated) {
  Bytes out{1, 2, 3};
  One<std::string> s;
  s.v.assign(65535, 'a');
  ASSERT_FALSE(BinaryWrite(s, out));
  // 65535 is the longest length that fits: two prefix bytes plus the body replace the three bytes
  // out held before.
  EXPECT_EQ(out.size(), 65537u);
  s.v.push_back('a');
  EXPECT_TRUE(BinaryWrite(s, out).Is(ombrix::binenc::ErrTooLong()));
  // A refused write leaves the output empty rather than holding a partial encoding.
  EXPECT_TRUE(out.empty());

  One<std::vector<std::uint8_t>> bytes;
  bytes.v.resize(65536);
  EXPECT_TRUE(BinaryWrite(bytes, out).Is(ombrix::binenc::ErrTooLong()));
  One<std::vector<Mixed>> seq;
  seq.v.resize(65536);
  // 65536 elements are refused for a sequence of records, just as they are for bytes.
  EXPECT_TRUE(BinaryWrite(seq, out).Is(ombrix::binenc::ErrTooLong()));
  One<std::vector<std::string>> inner;  // an element too long spoils the whole
  inner.v = {"ok", std::string(70000, 'z')};
  EXPECT_TRUE(BinaryWrite(inner, out).Is(ombrix::binenc::ErrTooLong()));
}

struct Annotated {
  std::uint8_t a = 1;
  std::uint16_t pad = 0xBEEF;  // filler
  std::any cache;              // refused kind, left out
  std::string skipped = "keep";
  std::uint8_t b = 2;
  static const Record& BinaryRecord() {
    static const Record r{Field<&Annotated::a>("A"), Field<&Annotated::pad>("_"),
                          Field<&Annotated::cache>("Cache", "-"),
                          Field<&Annotated::skipped>("Skipped", "-"), Field<&Annotated::b>("B")};
    return r;
  }
};

TEST(BinaryEncoding, FillerAndOmittedFields) {
  Annotated in;
  in.cache = 5;
  Bytes out;
  ASSERT_FALSE(BinaryWrite(in, out));
  // a gives 1. The filler writes zeros of its own two-byte width instead of 0xBEEF. The two "-"
  // fields write nothing, and b gives 2.
  EXPECT_EQ(out, B({1, 0, 0, 2}));
  Annotated back;
  back.a = back.b = 0;
  back.skipped = "mine";
  // When reading, the filler consumes two bytes and the omitted fields consume none, so 8 lands in
  // b.
  ASSERT_FALSE(BinaryRead(B({9, 0xAA, 0xBB, 8}), back));
  EXPECT_EQ(back.a, 9);
  EXPECT_EQ(back.pad, 0xBEEF);  // filler bytes are skipped
  EXPECT_EQ(back.skipped, "mine");
  EXPECT_EQ(back.b, 8);
}

template <class V>
void ExpectRefused(const std::string& text) {
  // Both directions must fail with the same text. Eight zero bytes cover any fixed-width kind, so
  // a read fails on the kind rather than on short input.
  EXPECT_EQ(FatalText([] {
              Bytes out;
              (void)BinaryWrite(One<V>{}, out);
            }),
            text)
      << typeid(V).name();
  EXPECT_EQ(FatalText([] {
              One<V> r;
              (void)BinaryRead(B({0, 0, 0, 0, 0, 0, 0, 0}), r);
            }),
            text)
      << typeid(V).name();
}

TEST(BinaryEncoding, RefusedKinds) {
  // long long is not the exact-width alias here (std::int64_t is long).
  static_assert(!std::is_same_v<long long, std::int64_t>);
  ExpectRefused<long long>("do not support int, use int32/int64 instead");
  ExpectRefused<char>("do not support int, use int32/int64 instead");
  // An unsigned type that is not an exact-width alias is reported as uint.
  ExpectRefused<unsigned long long>("size: unsupport kind: uint");
  ExpectRefused<std::complex<float>>("size: unsupport kind: complex64");
  ExpectRefused<std::complex<double>>("size: unsupport kind: complex128");
  ExpectRefused<std::map<std::string, int>>("size: unsupport kind: map");
  ExpectRefused<std::int32_t*>("size: unsupport kind: ptr");
  ExpectRefused<std::shared_ptr<int>>("size: unsupport kind: ptr");
  ExpectRefused<std::any>("size: unsupport kind: interface");
  ExpectRefused<void (*)()>("size: unsupport kind: func");
  ExpectRefused<std::function<void()>>("size: unsupport kind: func");
  // A refused element kind is reported through the sequence that holds it.
  ExpectRefused<std::vector<std::map<int, int>>>("size: unsupport kind: map");
}

}  // namespace
