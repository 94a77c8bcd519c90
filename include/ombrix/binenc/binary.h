// The binary object encoding: plain records written as their fields one after
// another, fixed-width numbers little-endian, strings and sequences behind a
// two-byte length, and no tags, names or type information.
//
// A record type describes its fields once, in declaration order:
//
//   struct Move {
//     std::int16_t Dir = 0;
//     std::uint8_t Pad = 0;             // a filler field: named "_"
//     std::string Who;
//     std::any Cache;                   // not encoded: annotated "-"
//     static const ombrix::binenc::Record& BinaryRecord() {
//       using ombrix::binenc::Field;
//       static const ombrix::binenc::Record r{Field<&Move::Dir>("Dir"), Field<&Move::Pad>("_"),
//                                            Field<&Move::Who>("Who"), Field<&Move::Cache>("Cache",
//                                            "-")};
//       return r;
//     }
//   };
//   ombrix::Bytes out;
//   ombrix::binenc::BinaryWrite(move, out);
//
// Kinds, by C++ type of the field:
//   bool, the <cstdint> exact-width integers, float, double   fixed width
//   enumerations                                               as their underlying type
//   std::string, Bytes (std::vector<std::uint8_t>)             2-byte length + bytes
//   std::vector<E>                                             2-byte count + elements
//   std::array<E, N>                                           2-byte count (N) + elements
//   a type with BinaryRecord()                                 its fields in order
// Refused kinds (a FatalError while sizing, so nothing is written or read):
//   - integer types other than the exact-width aliases (char, wchar_t, the
//     charN_t types, long long where std::int64_t is long, long where it is
//     long long): they are the platform's choice of width. Signed ones give
//     "do not support int, use int32/int64 instead", unsigned ones
//     "size: unsupport kind: uint". (std::uintptr_t and std::size_t are
//     aliases of an exact-width type here and cannot be told apart from it.)
//   - std::complex<float>/<double>: "size: unsupport kind: complex64"/"complex128"
//   - std::map, std::unordered_map and other key/value containers: "... map"
//   - pointers, std::unique_ptr, std::shared_ptr, std::weak_ptr: "... ptr"
//   - std::any, AnyMsg: "... interface"
//   - function pointers, std::function: "... func"
//   (C++ has no channel type; the "chan" kind has no counterpart.)
// Any other field type does not compile.
//
// Annotations: a field annotated "-" (the "binary" annotation) takes no bytes
// and is left untouched by reading; it may hold a refused kind. A field named
// "_" is a filler: written as zero bytes, as many as its encoded size, and
// skipped when reading.
//
// Limits: a string, byte sequence, sequence or array longer than 65535 cannot
// have its length written; writing it fails with ErrTooLong() and writes
// nothing. A count read for an std::array larger than the array fails with
// ErrArrayOverflow(); nothing is written past the array.
#pragma once

#include <any>
#include <array>
#include <bit>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ombrix/base/bytes.h"
#include "ombrix/base/error.h"
#include "ombrix/base/fatal.h"
#include "ombrix/core/any_msg.h"

namespace ombrix::binenc {

enum class Kind : std::uint8_t {
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Float32,
  Float64,
  String,
  Bytes,
  Slice,
  Array,
  Struct,
  // refused
  Int,
  Uint,
  Uintptr,
  Complex64,
  Complex128,
  Map,
  Ptr,
  Interface,
  Chan,
  Func,
};

// "int32", "map", "ptr", ...
std::string_view KindName(Kind k);

const Error& ErrInvalidType();    // "invalid type": the value has no binary form
const Error& ErrOutOfData();      // "out of data": the input ends inside a value
const Error& ErrTooLong();        // "binary: length over 65535"
const Error& ErrArrayOverflow();  // "binary: count over array length"

// Raises the fatal error of a refused kind met while sizing.
[[noreturn]] void RefuseSize(Kind k);
// Raises the fatal error of a refused kind met while writing or reading.
[[noreturn]] void RefuseCode(Kind k);

inline constexpr std::size_t kMaxLength = 0xFFFF;

// Writes into a buffer sized beforehand with the value's encoded size.
class Encoder {
 public:
  explicit Encoder(std::span<std::uint8_t> buf) : p_(buf.data()) {}

  template <class U>
  requires std::is_integral_v<U>
  void Put(U v) {
    using W = std::make_unsigned_t<U>;
    auto w = static_cast<W>(v);
    for (std::size_t i = 0; i < sizeof(U); ++i) p_[i] = static_cast<std::uint8_t>(w >> (8 * i));
    p_ += sizeof(U);
  }
  void Length(std::size_t n) { Put(static_cast<std::uint16_t>(n)); }
  void Raw(const void* data, std::size_t n) {
    if (n) std::memcpy(p_, data, n);
    p_ += n;
  }
  void Zeros(std::size_t n) {
    if (n) std::memset(p_, 0, n);
    p_ += n;
  }

 private:
  std::uint8_t* p_;
};

// Reads from the front of the input; every read that would pass its end fails.
class Decoder {
 public:
  explicit Decoder(ByteView buf) : p_(buf.data()), left_(buf.size()) {}

  template <class U>
  requires std::is_integral_v<U>
  bool Get(U& v) {
    if (left_ < sizeof(U)) return false;
    std::make_unsigned_t<U> w = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i)
      w |= static_cast<decltype(w)>(static_cast<decltype(w)>(p_[i]) << (8 * i));
    v = static_cast<U>(w);  // two's complement: sign-extends the signed kinds
    p_ += sizeof(U);
    left_ -= sizeof(U);
    return true;
  }
  // The next n bytes, consumed; nullptr when fewer are left.
  const std::uint8_t* Take(std::size_t n) {
    if (left_ < n) return nullptr;
    const std::uint8_t* at = p_;
    p_ += n;
    left_ -= n;
    return at;
  }
  std::size_t Remaining() const { return left_; }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

// One field of a record: how to size, write and read it inside a record object.
struct FieldDesc {
  std::string_view name;
  std::string_view binary;  // the "binary" annotation; "-" leaves the field out
  Kind kind;
  std::int64_t (*size)(const void* record);  // -1 when a length exceeds 65535
  void (*write)(Encoder& e, const void* record);
  Error (*read)(Decoder& d, void* record);
  void (*zeros)(Encoder& e, const void* record);  // the filler form
  Error (*skip)(Decoder& d, const void* record);

  bool Omitted() const { return binary == "-"; }
  bool Filler() const { return name == "_"; }
};

// The field description of one record type, in declaration order.
class Record {
 public:
  Record(std::initializer_list<FieldDesc> fields) : fields_(fields) {}
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // The record with no fields (encodes to no bytes).
  static const Record& Empty();

  std::span<const FieldDesc> Fields() const { return fields_; }

  // The encoded size of obj; -1 when a length exceeds 65535.
  std::int64_t Size(const void* obj) const;
  void Write(Encoder& e, const void* obj) const;
  Error Read(Decoder& d, void* obj) const;

 private:
  std::vector<FieldDesc> fields_;
};

// Writes obj, described by rec, into out (replacing its content).
Error WriteRecord(const Record& rec, const void* obj, Bytes& out);
// Fills obj, described by rec, from data. Empty data leaves obj untouched;
// data shorter than obj's current encoded size gives ErrOutOfData(); bytes
// after the last field are ignored.
Error ReadRecord(const Record& rec, ByteView data, void* obj);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};

template <class T>
struct IsSmartPtr : std::false_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsSmartPtr<std::weak_ptr<T>> : std::true_type {};

template <class T>
struct IsFunction : std::false_type {};
template <class S>
struct IsFunction<std::function<S>> : std::true_type {};

template <class T>
concept Described = requires {
  { T::BinaryRecord() } -> std::same_as<const Record&>;
};
template <class T>
concept KeyValue = requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
consteval Kind KindOf() {
  if constexpr (std::is_same_v<T, bool>)
    return Kind::Bool;
  else if constexpr (std::is_enum_v<T>)
    return KindOf<std::underlying_type_t<T>>();
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return Kind::Int8;
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return Kind::Int16;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return Kind::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return Kind::Int64;
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return Kind::Uint8;
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return Kind::Uint16;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return Kind::Uint32;
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return Kind::Uint64;
  else if constexpr (std::is_integral_v<T>)
    return std::is_signed_v<T> ? Kind::Int : Kind::Uint;
  else if constexpr (std::is_same_v<T, float>)
    return Kind::Float32;
  else if constexpr (std::is_same_v<T, double>)
    return Kind::Float64;
  else if constexpr (std::is_same_v<T, std::string>)
    return Kind::String;
  else if constexpr (std::is_same_v<T, Bytes>)
    return Kind::Bytes;
  else if constexpr (IsVector<T>::value)
    return Kind::Slice;
  else if constexpr (IsStdArray<T>::value)
    return Kind::Array;
  else if constexpr (std::is_same_v<T, std::complex<float>>)
    return Kind::Complex64;
  else if constexpr (std::is_same_v<T, std::complex<double>>)
    return Kind::Complex128;
  else if constexpr (KeyValue<T>)
    return Kind::Map;
  else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>)
    return Kind::Func;
  else if constexpr (IsFunction<T>::value)
    return Kind::Func;
  else if constexpr (std::is_pointer_v<T> || IsSmartPtr<T>::value)
    return Kind::Ptr;
  else if constexpr (std::is_same_v<T, std::any> || std::is_same_v<T, AnyMsg>)
    return Kind::Interface;
  else if constexpr (Described<T>)
    return Kind::Struct;
  else
    static_assert(sizeof(T) == 0, "binenc: no binary form for this field type");
}

constexpr bool Refused(Kind k) {
  return k >= Kind::Int;
}

// The kind that makes T refused: T's own, or that of its elements (a sequence
// of maps is refused even while empty). Kind::Bool when T is accepted.
template <class T>
consteval Kind RefusedKindOf() {
  constexpr Kind k = KindOf<T>();
  if constexpr (Refused(k)) {
    return k;
  } else if constexpr (k == Kind::Slice || k == Kind::Array) {
    return RefusedKindOf<typename T::value_type>();
  } else {
    return Kind::Bool;
  }
}

template <class T>
std::int64_t SizeOf(const T& v);
template <class T>
void WriteValue(Encoder& e, const T& v);
template <class T>
Error ReadValue(Decoder& d, T& v);

template <class T>
std::int64_t SizeOf(const T& v) {
  constexpr Kind k = KindOf<T>();
  if constexpr (Refused(RefusedKindOf<T>())) {
    RefuseSize(RefusedKindOf<T>());
  } else if constexpr (k == Kind::Struct) {
    return T::BinaryRecord().Size(&v);
  } else if constexpr (k == Kind::String || k == Kind::Bytes) {
    return v.size() > kMaxLength ? -1 : static_cast<std::int64_t>(2 + v.size());
  } else if constexpr (k == Kind::Slice || k == Kind::Array) {
    if (v.size() > kMaxLength) return -1;
    using E = typename T::value_type;
    std::int64_t total = 2;
    if constexpr (KindOf<E>() <= Kind::Float64) {  // fixed width elements
      return total + static_cast<std::int64_t>(v.size() * sizeof(E));
    } else {
      for (const E& e : v) {
        std::int64_t s = SizeOf(e);
        if (s < 0) return -1;
        total += s;
      }
      return total;
    }
  } else if constexpr (std::is_enum_v<T>) {
    return sizeof(std::underlying_type_t<T>);
  } else {
    return sizeof(T);
  }
}

template <class T>
void WriteValue(Encoder& e, const T& v) {
  constexpr Kind k = KindOf<T>();
  if constexpr (Refused(k)) {
    RefuseCode(k);
  } else if constexpr (k == Kind::Bool) {
    e.Put(static_cast<std::uint8_t>(v ? 1 : 0));
  } else if constexpr (std::is_enum_v<T>) {
    e.Put(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (k == Kind::Float32) {
    e.Put(std::bit_cast<std::uint32_t>(v));
  } else if constexpr (k == Kind::Float64) {
    e.Put(std::bit_cast<std::uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    e.Put(v);
  } else if constexpr (k == Kind::String || k == Kind::Bytes) {
    e.Length(v.size());
    e.Raw(v.data(), v.size());
  } else if constexpr (k == Kind::Slice || k == Kind::Array) {
    e.Length(v.size());
    for (const auto& x : v) WriteValue(e, x);
  } else {  // Struct
    T::BinaryRecord().Write(e, &v);
  }
}

template <class T>
Error ReadValue(Decoder& d, T& v) {
  constexpr Kind k = KindOf<T>();
  if constexpr (Refused(k)) {
    RefuseCode(k);
  } else if constexpr (k == Kind::Bool) {
    std::uint8_t b;
    if (!d.Get(b)) return ErrOutOfData();
    v = b != 0;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u;
    if (!d.Get(u)) return ErrOutOfData();
    v = static_cast<T>(u);
  } else if constexpr (k == Kind::Float32 || k == Kind::Float64) {
    std::conditional_t<k == Kind::Float32, std::uint32_t, std::uint64_t> bits;
    if (!d.Get(bits)) return ErrOutOfData();
    v = std::bit_cast<T>(bits);
  } else if constexpr (std::is_integral_v<T>) {
    if (!d.Get(v)) return ErrOutOfData();
  } else if constexpr (k == Kind::String || k == Kind::Bytes) {
    std::uint16_t n;
    if (!d.Get(n)) return ErrOutOfData();
    const std::uint8_t* at = d.Take(n);
    if (!at) return ErrOutOfData();
    v.assign(reinterpret_cast<const typename T::value_type*>(at),
             reinterpret_cast<const typename T::value_type*>(at) + n);
  } else if constexpr (k == Kind::Slice) {
    std::uint16_t n;
    if (!d.Get(n)) return ErrOutOfData();
    using E = typename T::value_type;
    // A fresh element is the smallest an element can be; refuse a count the
    // rest of the input cannot hold before allocating for it.
    const std::int64_t least = SizeOf(E{});
    if (least > 0 &&
        static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(least) > d.Remaining()) {
      return ErrOutOfData();
    }
    T fresh(n);
    for (auto& x : fresh) {
      if (Error err = ReadValue(d, x)) return err;
    }
    v = std::move(fresh);
  } else if constexpr (k == Kind::Array) {
    std::uint16_t n;
    if (!d.Get(n)) return ErrOutOfData();
    if (n > v.size()) return ErrArrayOverflow();
    for (std::size_t i = 0; i < n; ++i) {
      if (Error err = ReadValue(d, v[i])) return err;
    }
  } else {  // Struct
    return T::BinaryRecord().Read(d, &v);
  }
  return Error();
}

template <class M>
struct MemberOf;
template <class R, class V>
struct MemberOf<V R::*> {
  using record = R;
  using value = V;
};

}  // namespace detail

// The description of the record field Member, named name, with an optional
// "binary" annotation ("-" leaves the field out of the encoding).
template <auto Member>
FieldDesc Field(std::string_view name, std::string_view binary = {}) {
  using R = typename detail::MemberOf<decltype(Member)>::record;
  using V = typename detail::MemberOf<decltype(Member)>::value;
  return FieldDesc{
      name,
      binary,
      detail::KindOf<V>(),
      [](const void* r) { return detail::SizeOf(static_cast<const R*>(r)->*Member); },
      [](Encoder& e, const void* r) { detail::WriteValue(e, static_cast<const R*>(r)->*Member); },
      [](Decoder& d, void* r) { return detail::ReadValue(d, static_cast<R*>(r)->*Member); },
      [](Encoder& e, const void* r) {
        e.Zeros(static_cast<std::size_t>(detail::SizeOf(static_cast<const R*>(r)->*Member)));
      },
      [](Decoder& d, const void* r) {
        auto n = detail::SizeOf(static_cast<const R*>(r)->*Member);
        return n >= 0 && d.Take(static_cast<std::size_t>(n)) ? Error() : ErrOutOfData();
      },
  };
}

// The encoded size of v; -1 when a length exceeds 65535.
template <class T>
std::int64_t dataSize(const T& v) {
  return detail::SizeOf(v);
}

// Encodes the described record obj into out (replacing its content).
template <detail::Described T>
Error BinaryWrite(const T& obj, Bytes& out) {
  return WriteRecord(T::BinaryRecord(), &obj, out);
}

// Fills the described record obj from data (see ReadRecord).
template <detail::Described T>
Error BinaryRead(ByteView data, T& obj) {
  return ReadRecord(T::BinaryRecord(), data, &obj);
}

}  // namespace ombrix::binenc
