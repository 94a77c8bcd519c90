// MessageType: the run-time handle of a message type. The registry needs of a
// type its identity, its unqualified name, the last element of its package and
// a way to make a fresh zero-valued instance; codecs need what the type offers
// to them (a binary field description, Protocol Buffers wire routines). All of
// it is gathered once per type, at compile time, by MessageTypeOf<T>().
//
// Naming. A message type declares its full name, "<package>.<Name>", where the
// package part is the last element of the declaring package's path:
//   - a static member:  static constexpr std::string_view kFullName = "proto.EchoAck";
//   - or, for protoc-generated classes, nothing: the name comes from the
//     runtime's type name ("a.b.EchoAck" gives package "b" and name "EchoAck").
//
// Pointer forms. A message always travels as an AnyMsg holding a reference to
// the object, so there is no separate pointer type at run time. At compile time
// MessageTypeOf<T*>(), MessageTypeOf<std::shared_ptr<T>>() and
// MessageTypeOf<const T>() all give the handle of T: registering T through any
// of these forms is registering T.
//
// What a type offers is detected from its own declaration (members), so every
// translation unit sees the same handle.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>

#include "ombrix/base/bytes.h"
#include "ombrix/base/error.h"
#include "ombrix/core/any_msg.h"

namespace ombrix {

namespace binenc {
class Record;
}

// Protocol Buffers wire routines of a type, used by the "protobuf" codec.
// Either the type's own (Size, MarshalTo, Unmarshal, Reset) or those of the
// protobuf runtime for protoc-generated classes.
struct ProtoWire {
  std::size_t (*size)(const void* msg);
  // Writes the encoding into out, which holds exactly size(msg) bytes, right
  // after size(msg) was asked.
  void (*marshal)(const void* msg, std::span<std::uint8_t> out);
  // Resets msg to its zero state, then parses data into it.
  Error (*reset_and_unmarshal)(void* msg, ByteView data);
};

struct MessageType {
  std::type_index id;
  std::string name;                        // unqualified, "EchoAck"
  std::string package;                     // last package element, "proto"
  AnyMsg (*make)();                        // a fresh, value-initialised instance
  const binenc::Record* binary = nullptr;  // when the type declares binary fields
  const ProtoWire* proto = nullptr;        // when the type is a Protocol Buffers message

  std::string FullName() const { return package + "." + name; }
};

namespace detail {

template <class T>
struct StripMessageForm {
  using type = std::remove_cv_t<T>;
};
template <class T>
struct StripMessageForm<T*> : StripMessageForm<T> {};
template <class T>
struct StripMessageForm<std::shared_ptr<T>> : StripMessageForm<T> {};
template <class T>
struct StripMessageForm<std::unique_ptr<T>> : StripMessageForm<T> {};

// Splits "a.b.Name" into package "b" and name "Name"; a name without a dot
// has an empty package.
void SplitFullName(std::string_view full, std::string& package, std::string& name);

template <class T>
concept DeclaresFullName = requires {
  { T::kFullName } -> std::convertible_to<std::string_view>;
};

// Brings its own wire routines, like the echo message.
template <class T>
concept HasOwnProtoWire = requires(T& m, const T& c, std::span<std::uint8_t> out, ByteView in) {
  { c.Size() } -> std::convertible_to<std::size_t>;
  { c.MarshalTo(out) } -> std::convertible_to<std::size_t>;
  { m.Unmarshal(in) } -> std::same_as<Error>;
  m.Reset();
  c.ProtoMessage();
};

// A protoc-generated class (google::protobuf::MessageLite), recognised by its
// members so that this header does not depend on the runtime's headers.
template <class T>
concept IsGeneratedProto = requires(T& m, const T& c, std::uint8_t* p, const void* in, int n) {
  T::default_instance().GetTypeName();
  { c.ByteSizeLong() } -> std::convertible_to<std::size_t>;
  c.SerializeWithCachedSizesToArray(p);
  { m.ParseFromArray(in, n) } -> std::same_as<bool>;
};

template <class T>
concept DeclaresBinaryRecord = requires {
  { T::BinaryRecord() } -> std::same_as<const binenc::Record&>;
};

template <class T>
const ProtoWire* ProtoWireOf() {
  if constexpr (HasOwnProtoWire<T>) {
    static constexpr ProtoWire wire{
        [](const void* m) -> std::size_t { return static_cast<const T*>(m)->Size(); },
        [](const void* m, std::span<std::uint8_t> out) {
          static_cast<const T*>(m)->MarshalTo(out);
        },
        [](void* m, ByteView data) {
          auto* msg = static_cast<T*>(m);
          msg->Reset();
          return msg->Unmarshal(data);
        }};
    return &wire;
  } else if constexpr (IsGeneratedProto<T>) {
    static constexpr ProtoWire wire{
        [](const void* m) -> std::size_t { return static_cast<const T*>(m)->ByteSizeLong(); },
        [](const void* m, std::span<std::uint8_t> out) {
          static_cast<const T*>(m)->SerializeWithCachedSizesToArray(out.data());
        },
        [](void* m, ByteView data) {
          // ParseFromArray clears the message first.
          if (data.size() > static_cast<std::size_t>(INT32_MAX) ||
              !static_cast<T*>(m)->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
            return Error("proto: cannot parse invalid wire-format data");
          }
          return Error();
        }};
    return &wire;
  } else {
    return nullptr;
  }
}

template <class T>
MessageType MakeMessageType() {
  MessageType t{typeid(T), {}, {}, [] { return AnyMsg::Make<T>(); }, nullptr, ProtoWireOf<T>()};
  if constexpr (DeclaresFullName<T>) {
    SplitFullName(T::kFullName, t.package, t.name);
  } else if constexpr (IsGeneratedProto<T>) {
    SplitFullName(T::default_instance().GetTypeName(), t.package, t.name);
  } else {
    static_assert(sizeof(T) == 0,
                  "a message type declares static constexpr std::string_view kFullName");
  }
  if constexpr (DeclaresBinaryRecord<T>) t.binary = &T::BinaryRecord();
  return t;
}

}  // namespace detail

// The handle of T (after reducing pointer and const forms); one per type.
template <class T>
const MessageType& MessageTypeOf() {
  using U = typename detail::StripMessageForm<T>::type;
  if constexpr (!std::is_same_v<T, U>) {
    return MessageTypeOf<U>();
  } else {
    static const MessageType type = detail::MakeMessageType<T>();
    return type;
  }
}

}  // namespace ombrix
