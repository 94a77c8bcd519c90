// BinaryRead on arbitrary bytes into a record with every accepted kind: no
// crash, no read past the input, no allocation beyond what the input can
// describe, and whatever it accepts writes back and reads back alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ombrix/binenc/binary.h"

namespace {

using ombrix::binenc::Field;
using ombrix::binenc::Record;

struct Inner {
  std::int16_t n = 0;
  std::string s;
  std::vector<std::uint32_t> nums;
  bool operator==(const Inner&) const = default;
  static const Record& BinaryRecord() {
    static const Record r{Field<&Inner::n>("N"), Field<&Inner::s>("S"),
                          Field<&Inner::nums>("Nums")};
    return r;
  }
};

struct Empty {
  bool operator==(const Empty&) const = default;
  static const Record& BinaryRecord() { return Record::Empty(); }
};

struct Outer {
  bool flag = false;
  std::int8_t i8 = 0;
  std::uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  std::uint16_t pad = 0;
  ombrix::Bytes raw;
  std::array<Inner, 2> pair;
  std::vector<Inner> list;
  std::vector<std::vector<std::string>> nested;
  std::vector<Empty> empties;
  static const Record& BinaryRecord() {
    static const Record r{Field<&Outer::flag>("Flag"),
                          Field<&Outer::i8>("I8"),
                          Field<&Outer::u64>("U64"),
                          Field<&Outer::f>("F"),
                          Field<&Outer::d>("D"),
                          Field<&Outer::pad>("_"),
                          Field<&Outer::raw>("Raw"),
                          Field<&Outer::pair>("Pair"),
                          Field<&Outer::list>("List"),
                          Field<&Outer::nested>("Nested"),
                          Field<&Outer::empties>("Empties")};
    return r;
  }
};

// Floats compare by bits: a NaN read must write back as the same NaN.
bool SameBits(const Outer& a, const Outer& b) {
  ombrix::Bytes x, y;
  return !ombrix::binenc::BinaryWrite(a, x) && !ombrix::binenc::BinaryWrite(b, y) && x == y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Outer o;
  if (ombrix::binenc::BinaryRead(ombrix::ByteView(data, size), o)) return 0;
  ombrix::Bytes out;
  if (ombrix::binenc::BinaryWrite(o, out)) std::abort();
  Outer back;
  if (ombrix::binenc::BinaryRead(out, back) || !SameBits(o, back) || back.list != o.list ||
      back.nested != o.nested || back.raw != o.raw) {
    std::abort();
  }
  return 0;
}
