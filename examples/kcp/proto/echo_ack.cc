/*
 * Encodes, decodes and prints EchoAck's two length-delimited text fields, and defines the varint
 * helpers, skipper and error values declared beside the class. Marshal sizes its buffer with Size,
 * which adds up FieldSize per field using sovClientmsgGen, then fills it with MarshalTo through
 * PutField and encodeVarintClientmsgGen, so the sizing and the writing must agree byte for byte.
 * Unmarshal reads each key with ReadVarint, copies fields 1 and 2 straight from the input, and
 * hands any other field to skipClientmsgGen to learn how far to jump. The error values are
 * function-local statics returned by reference.
 */
#include "proto/echo_ack.h"

#include <fmt/format.h>

namespace proto {

namespace {

// gzip of the 109-byte FileDescriptorProto of clientmsg_gen.proto.
constexpr std::uint8_t kFileDescriptor[] = {
    0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xe3, 0x12, 0x4e, 0xce, 0xc9, 0x4c,
    0xcd, 0x2b, 0xc9, 0x2d, 0x4e, 0x8f, 0x4f, 0x4f, 0xcd, 0xd3, 0x2b, 0x28, 0xca, 0x2f, 0xc9, 0x17,
    0x62, 0x05, 0x53, 0x4a, 0xba, 0x5c, 0xec, 0xae, 0xc9, 0x19, 0xf9, 0x8e, 0xc9, 0xd9, 0x42, 0x02,
    0x5c, 0xcc, 0xbe, 0xc5, 0xe9, 0x12, 0x8c, 0x0a, 0x8c, 0x1a, 0x9c, 0x41, 0x20, 0x26, 0x48, 0xc4,
    0xb5, 0xa2, 0x44, 0x82, 0x09, 0x22, 0x02, 0x64, 0x3a, 0x49, 0x9c, 0x78, 0x24, 0xc7, 0x78, 0x01,
    0x88, 0x1f, 0x00, 0xf1, 0x84, 0xc7, 0x72, 0x0c, 0x17, 0x80, 0xf8, 0x06, 0x10, 0x27, 0xb1, 0x81,
    0xcd, 0x33, 0x06, 0x00, 0xb3, 0x6e, 0x2d, 0x33, 0x6d, 0x00, 0x00, 0x00,
};

constexpr int kDescriptorPath[] = {0};

constexpr std::uint8_t kMsgKey = 0x0A;  // field 1, length-delimited
constexpr std::uint8_t kExtKey = 0x12;  // field 2, length-delimited

// An empty string is not written at all, so it costs nothing; otherwise key byte, length varint
// and text, e.g. "goodjob" gives 1 + 1 + 7 = 9 and "4" gives 3, so the client's ack has Size 12.
std::size_t FieldSize(const std::string& s) {
  return s.empty() ? 0 : 1 + sovClientmsgGen(s.size()) + s.size();
}

// Needs room in dAtA from i on, as sized by FieldSize; returns the index after the field, or i
// unchanged for an empty string.
std::size_t PutField(std::span<std::uint8_t> dAtA, std::size_t i, std::uint8_t key,
                     const std::string& s) {
  if (s.empty()) return i;
  dAtA[i++] = key;
  i = encodeVarintClientmsgGen(dAtA, i, s.size());
  std::copy(s.begin(), s.end(), dAtA.begin() + static_cast<std::ptrdiff_t>(i));
  return i + s.size();
}

// Reads a varint at dAtA[i] (i may lie beyond the end). Ten groups of seven
// bits fill 64; an eleventh is an overflow.
ombrix::Error ReadVarint(ombrix::ByteView dAtA, std::uint64_t& i, std::uint64_t& v) {
  // Example: bytes 0xAC 0x02 give 0x2C from the first group and 2 << 7 = 256 from the second, so v
  // = 300 and i moves on by two.
  v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return ErrIntOverflowClientmsgGen();
    if (i >= dAtA.size()) return ErrUnexpectedEOF();
    const std::uint8_t b = dAtA[i++];
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return {};
  }
}

void AppendQuoted(std::string& out, const std::string& s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // Other control bytes and every byte above '~' become three octal digits, e.g. 0x01 as
        // \001 and 0xE9 as \351.
        if (c < 0x20 || c > 0x7E) {
          out += fmt::format("\\{:03o}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

const ombrix::Error& ErrInvalidLengthClientmsgGen() {
  static const ombrix::Error e("proto: negative length found during unmarshaling");
  return e;
}

const ombrix::Error& ErrIntOverflowClientmsgGen() {
  static const ombrix::Error e("proto: integer overflow");
  return e;
}

const ombrix::Error& ErrUnexpectedEOF() {
  static const ombrix::Error e("unexpected EOF");
  return e;
}

// Each non-empty field is followed by a blank, so the text ends in a blank; with both fields empty
// it is the empty string.
std::string EchoAck::String() const {
  std::string out;
  if (!Msg.empty()) {
    out += "Msg:";
    AppendQuoted(out, Msg);
    out += ' ';
  }
  if (!Ext.empty()) {
    out += "Ext:";
    AppendQuoted(out, Ext);
    out += ' ';
  }
  return out;
}

std::size_t EchoAck::Size() const {
  return FieldSize(Msg) + FieldSize(Ext);
}

ombrix::Bytes EchoAck::Marshal() const {
  // The buffer's length comes from Size, so MarshalTo's return value need not be checked here.
  ombrix::Bytes out(Size());
  MarshalTo(out);
  return out;
}

std::size_t EchoAck::MarshalTo(std::span<std::uint8_t> dAtA) const {
  // Msg goes first, then Ext, in field-number order.
  std::size_t i = PutField(dAtA, 0, kMsgKey, Msg);
  return PutField(dAtA, i, kExtKey, Ext);
}

ombrix::Error EchoAck::Unmarshal(ombrix::ByteView dAtA) {
  const std::uint64_t l = dAtA.size();
  std::uint64_t i = 0;
  while (i < l) {
    // The key's start is kept so that an unknown field can be skipped by measuring from its key.
    const std::uint64_t preIndex = i;
    std::uint64_t wire;
    if (auto err = ReadVarint(dAtA, i, wire)) return err;
    // Example: key 0x0A gives field 1 with wire type 2, key 0x12 gives field 2 with wire type 2.
    const auto fieldNum = static_cast<std::int32_t>(wire >> 3);
    const auto wireType = static_cast<int>(wire & 0x7);
    if (wireType == 4) return ombrix::Error("proto: EchoAck: wiretype end group for non-group");
    if (fieldNum <= 0) {
      return ombrix::Error(
          fmt::format("proto: EchoAck: illegal tag {} (wire type {})", fieldNum, wire));
    }
    if (fieldNum == 1 || fieldNum == 2) {
      if (wireType != 2) {
        return ombrix::Error(fmt::format("proto: wrong wireType = {} for field {}", wireType,
                                         fieldNum == 1 ? "Msg" : "Ext"));
      }
      std::uint64_t len;
      if (auto err = ReadVarint(dAtA, i, len)) return err;
      // A length with its top bit set would turn negative as a signed count and is rejected before
      // any arithmetic.
      if (static_cast<std::int64_t>(len) < 0) return ErrInvalidLengthClientmsgGen();
      const std::uint64_t post = i + len;  // both below 2^63: no wrap
      if (static_cast<std::int64_t>(post) < 0) return ErrInvalidLengthClientmsgGen();
      // A length that runs past the input ends the parse with nothing assigned to the field.
      if (post > l) return ErrUnexpectedEOF();
      std::string& field = fieldNum == 1 ? Msg : Ext;
      // assign replaces the old text, so when a field appears twice the last one wins.
      field.assign(reinterpret_cast<const char*>(dAtA.data() + i), len);
      i = post;
      continue;
    }
    std::int64_t skippy;
    // The skipper starts again at the key and reports the whole field's length, key included.
    if (auto err = skipClientmsgGen(dAtA.subspan(preIndex), skippy)) return err;
    const auto end = static_cast<std::int64_t>(preIndex + static_cast<std::uint64_t>(skippy));
    if (skippy < 0 || end < 0) return ErrInvalidLengthClientmsgGen();
    // The skipper does not check fixed-width fields against the input size, so that check is made
    // here.
    if (static_cast<std::uint64_t>(end) > l) return ErrUnexpectedEOF();
    i = static_cast<std::uint64_t>(end);
  }
  return {};
}

ombrix::ByteView EchoAck::FileDescriptor() {
  // The view points at static storage, so it stays valid for the program's lifetime.
  return kFileDescriptor;
}

std::span<const int> EchoAck::DescriptorPath() {
  return kDescriptorPath;
}

std::size_t encodeVarintClientmsgGen(std::span<std::uint8_t> dAtA, std::size_t offset,
                                     std::uint64_t v) {
  // Seven bits per byte, low group first, with the high bit set on every byte but the last; e.g.
  // 300 is written as 0xAC 0x02 and the returned offset is two past the start.
  while (v >= 0x80) {
    dAtA[offset++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  dAtA[offset++] = static_cast<std::uint8_t>(v);
  return offset;
}

// Counts the same seven-bit groups that encodeVarintClientmsgGen writes: 0 to 127 take 1 byte, 128
// and 300 take 2.
std::size_t sovClientmsgGen(std::uint64_t x) {
  std::size_t n = 1;
  while (x >= 0x80) {
    x >>= 7;
    ++n;
  }
  return n;
}

// Groups nest without recursion: depth counts the start-group keys still open,
// so hostile input cannot exhaust the stack.
ombrix::Error skipClientmsgGen(ombrix::ByteView dAtA, std::int64_t& n) {
  std::uint64_t i = 0;  // may pass the end; every read checks
  std::uint64_t depth = 0;
  for (;;) {
    std::uint64_t wire;
    if (auto err = ReadVarint(dAtA, i, wire)) return err;
    switch (const int wireType = static_cast<int>(wire & 0x7)) {
      case 0: {
        std::uint64_t ignored;
        if (auto err = ReadVarint(dAtA, i, ignored)) return err;
        break;
      }
      case 1:
        // Eight fixed bytes are stepped over without reading them, so i may pass the end here.
        i += 8;
        break;
      case 2: {
        std::uint64_t len;
        if (auto err = ReadVarint(dAtA, i, len)) return err;
        if (static_cast<std::int64_t>(len) < 0) return ErrInvalidLengthClientmsgGen();
        i += len;
        if (static_cast<std::int64_t>(i) < 0) return ErrInvalidLengthClientmsgGen();
        break;
      }
      case 3:
        // A start-group key opens a group; the loop keeps skipping fields until the matching
        // end-group key closes it.
        ++depth;
        break;
      case 4:
        if (depth > 0) --depth;  // at the top an end-group key stands alone
        break;
      case 5:
        // Four fixed bytes, stepped over unread like wire type 1.
        i += 4;
        break;
      default:
        return ombrix::Error(fmt::format("proto: illegal wireType {}", wireType));
    }
    // Outside any group the single field is done, and i is its whole length, key included.
    if (depth == 0) {
      n = static_cast<std::int64_t>(i);
      return {};
    }
  }
}

}  // namespace proto
