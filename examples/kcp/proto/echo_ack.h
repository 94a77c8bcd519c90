// EchoAck: the echo client's one message, a Protocol Buffers (proto3) message
// with two text fields, carrying its own wire routines. Its schema is
// clientmsg_gen.proto beside this file.
//
// In any program that links ombrix_echo_proto it is registered at start-up:
// with the protobuf runtime as "proto.EchoAck" (descriptor file
// "clientmsg_gen.proto") and with the message registry as ID 1001, codec
// "protobuf".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ombrix/base/bytes.h"
#include "ombrix/base/error.h"

namespace proto {

// "proto: negative length found during unmarshaling"
const ombrix::Error& ErrInvalidLengthClientmsgGen();
// "proto: integer overflow"
const ombrix::Error& ErrIntOverflowClientmsgGen();
// "unexpected EOF": the input ends inside a field.
const ombrix::Error& ErrUnexpectedEOF();

class EchoAck {
 public:
  static constexpr std::string_view kFullName = "proto.EchoAck";

  std::string Msg;  // field 1
  std::string Ext;  // field 2

  void Reset() {
    Msg.clear();
    Ext.clear();
  }
  const std::string& GetMsg() const { return Msg; }
  const std::string& GetExt() const { return Ext; }

  // The compact text form: Msg:"goodjob" Ext:"4" (each non-empty field,
  // followed by a blank; bytes outside printable ASCII as octal escapes).
  std::string String() const;
  // Marks the type as a Protocol Buffers message.
  void ProtoMessage() const {}

  // The encoded size in bytes; 0 when both fields are empty.
  std::size_t Size() const;
  // The encoding, exactly Size() bytes.
  ombrix::Bytes Marshal() const;
  // Writes the encoding at the front of dAtA, which holds at least Size()
  // bytes, and returns the number of bytes written.
  std::size_t MarshalTo(std::span<std::uint8_t> dAtA) const;
  // Parses dAtA into this message without emptying it first: absent fields
  // keep their values, a repeated field keeps its last value, fields of other
  // numbers are skipped. Returns the first error met.
  ombrix::Error Unmarshal(ombrix::ByteView dAtA);

  // The gzip-compressed file descriptor of the schema.
  static ombrix::ByteView FileDescriptor();
  // This message's index path in that file: {0}.
  static std::span<const int> DescriptorPath();
};

// Writes v as a base-128 varint at dAtA[offset] and returns the offset after it.
std::size_t encodeVarintClientmsgGen(std::span<std::uint8_t> dAtA, std::size_t offset,
                                     std::uint64_t v);
// The number of bytes of the varint of x (at least 1).
std::size_t sovClientmsgGen(std::uint64_t x);
// The length of the one field at the front of dAtA, key included, into n.
// dAtA holds at least one byte. The length is not compared with dAtA's size
// for fixed-width fields; the caller does that.
ombrix::Error skipClientmsgGen(ombrix::ByteView dAtA, std::int64_t& n);

}  // namespace proto
