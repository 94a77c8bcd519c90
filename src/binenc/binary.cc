/*
 * Encodes and decodes records field by field. Record::Size adds up the sizes of the fields that
 * are not omitted. WriteRecord uses that total to size its output, and ReadRecord uses it to check
 * that the input is long enough, before each walks the fields in order with an Encoder or a
 * Decoder. Filler fields are written as zeros and skipped on read. The error getters hand out
 * shared static Error objects, and RefuseSize and RefuseCode call Fatal with the kind's name.
 */
#include "ombrix/binenc/binary.h"

namespace ombrix::binenc {

std::string_view KindName(Kind k) {
  static constexpr std::string_view kNames[] = {
      "bool",   "int8",   "int16",     "int32",   "int64",   "uint8",     "uint16",
      "uint32", "uint64", "float32",   "float64", "string",  "slice",     "slice",
      "array",  "struct", "int",       "uint",    "uintptr", "complex64", "complex128",
      "map",    "ptr",    "interface", "chan",    "func",
  };
  // A kind past the end of the table, or an enum value with no entry, gets "invalid" instead of
  // reading out of bounds.
  auto i = static_cast<std::size_t>(k);
  return i < std::size(kNames) ? kNames[i] : "invalid";
}

const Error& ErrInvalidType() {
  static const Error e("invalid type");
  return e;
}

const Error& ErrOutOfData() {
  static const Error e("out of data");
  return e;
}

const Error& ErrTooLong() {
  static const Error e("binary: length over 65535");
  return e;
}

const Error& ErrArrayOverflow() {
  static const Error e("binary: count over array length");
  return e;
}

void RefuseSize(Kind k) {
  if (k == Kind::Int) Fatal("do not support int, use int32/int64 instead");
  Fatal("size: unsupport kind: " + std::string(KindName(k)));
}

void RefuseCode(Kind k) {
  Fatal("encode: unsupport kind: " + std::string(KindName(k)));
}

const Record& Record::Empty() {
  static const Record empty{};
  return empty;
}

std::int64_t Record::Size(const void* obj) const {
  std::int64_t total = 0;
  for (const FieldDesc& f : fields_) {
    if (f.Omitted()) continue;
    std::int64_t s = f.size(obj);
    // A field reports a negative size when it is too long to encode; one such field makes the
    // whole record unsizable.
    if (s < 0) return -1;
    total += s;
  }
  return total;
}

void Record::Write(Encoder& e, const void* obj) const {
  for (const FieldDesc& f : fields_) {
    if (f.Omitted()) continue;
    if (f.Filler()) {
      f.zeros(e, obj);
    } else {
      f.write(e, obj);
    }
  }
}

Error Record::Read(Decoder& d, void* obj) const {
  for (const FieldDesc& f : fields_) {
    if (f.Omitted()) continue;
    // Fields are read in declaration order, and the first error stops the read, so later fields
    // keep their previous values.
    Error err = f.Filler() ? f.skip(d, obj) : f.read(d, obj);
    if (err) return err;
  }
  return Error();
}

Error WriteRecord(const Record& rec, const void* obj, Bytes& out) {
  const std::int64_t size = rec.Size(obj);
  if (size < 0) {
    out.clear();
    return ErrTooLong();
  }
  // For example, sizes 4 and 2 plus an omitted field give 6, so out is resized to exactly 6 bytes
  // before writing.
  out.resize(static_cast<std::size_t>(size));
  Encoder e(out);
  rec.Write(e, obj);
  return Error();
}

Error ReadRecord(const Record& rec, ByteView data, void* obj) {
  // Empty input is not an error: obj is left untouched.
  if (data.empty()) return Error();
  const std::int64_t size = rec.Size(obj);
  if (size < 0) return ErrTooLong();
  // The size is computed from obj itself, so input shorter than the record's current encoded size
  // is refused before any field is read.
  if (data.size() < static_cast<std::size_t>(size)) return ErrOutOfData();
  Decoder d(data);
  return rec.Read(d, obj);
}

}  // namespace ombrix::binenc
