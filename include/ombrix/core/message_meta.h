// The message registry: every message type that travels through the framework
// is registered once, at start-up, with a numeric ID and the codec that
// serialises it. Sending finds the record by the message's run-time type,
// receiving by the ID read from the packet.
//
//   RegisterMessageMeta(std::make_unique<MessageMeta>(MustGetCodec("protobuf"),
//                                                     MessageTypeOf<EchoAck>(), 1001));
//   const MessageMeta* meta = MessageMetaByID(1001);
//   AnyMsg fresh = meta->NewType();
//
// Type handles, names and pointer forms: see ombrix/core/message_type.h.
//
// Concurrency. The three indexes have no lock: registration belongs to start-up,
// before tasks run; lookups afterwards are single hash-map probes that neither
// lock nor allocate. Each record's named contexts have a reader/writer lock of
// their own and may be set at any time.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "ombrix/core/any_msg.h"
#include "ombrix/core/codec.h"
#include "ombrix/core/message_type.h"

namespace ombrix {

// One registered message type. Codec, Type and ID are fixed once registered.
class MessageMeta {
 public:
  MessageMeta(const ombrix::Codec* codec, const MessageType& type, std::int64_t id)
      : Codec(codec), Type(&type), ID(id) {}
  MessageMeta(const MessageMeta&) = delete;
  MessageMeta& operator=(const MessageMeta&) = delete;

  const ombrix::Codec* Codec;
  const MessageType* Type;
  std::int64_t ID;

  // "EchoAck"; "" when there is no type.
  std::string_view TypeName() const {
    return Type ? std::string_view(Type->name) : std::string_view();
  }
  // "proto.EchoAck"; "" when there is no type.
  std::string FullName() const { return Type ? Type->FullName() : std::string(); }
  // A newly made, zero-valued instance; empty when there is no type.
  AnyMsg NewType() const { return Type ? Type->make() : AnyMsg(); }

  // Named values attached to the record, in the order their names were first set.
  MessageMeta& SetContext(std::string_view name, std::any data);
  std::optional<std::any> GetContext(std::string_view key) const;
  // The value when it is exactly a std::string, otherwise defaultValue.
  std::string GetContextAsString(std::string_view key, std::string defaultValue) const;
  // The value when it is exactly a std::int64_t, otherwise defaultValue.
  std::int64_t GetContextAsInt(std::string_view name, std::int64_t defaultValue) const;

 private:
  struct NamedValue {
    std::string name;
    std::any data;
  };
  mutable std::shared_mutex ctxListGuard_;
  std::vector<NamedValue> ctxList_;
};

// Registers meta in the three indexes and returns it; the registry keeps it
// for the life of the process. Faults raise FatalError, checked in this order:
//   "Duplicate message meta register by type: <ID> name: <TypeName>"
//   "Duplicate message meta register by fullname: <FullName>"
//   "message meta require 'ID' field: <TypeName>"
//   "Duplicate message meta register by id: <ID> type: <TypeName>, pre type: <earlier TypeName>"
// Nothing is entered when a check fails.
MessageMeta* RegisterMessageMeta(std::unique_ptr<MessageMeta> meta);

// Lookups: nullptr when there is no such record.
MessageMeta* MessageMetaByType(std::type_index t);
template <class T>
MessageMeta* MessageMetaByType() {
  return MessageMetaByType(MessageTypeOf<T>().id);
}
MessageMeta* MessageMetaByMsg(const AnyMsg& msg);
MessageMeta* MessageMetaByID(std::int64_t id);
MessageMeta* MessageMetaByFullName(std::string_view fullName);

// 0 for an empty or unregistered message.
std::int64_t MessageToID(const AnyMsg& msg);
// The short type name ("EchoAck"); "" for an empty or unregistered message.
std::string_view MessageToName(const AnyMsg& msg);
// The message's own text form (String()), registered or not; "" when it has none.
std::string MessageToString(const AnyMsg& msg);
// The length of the message's encoding by its record's codec; 0 for an empty
// or unregistered message and when encoding fails.
std::int64_t MessageSize(const AnyMsg& msg);

}  // namespace ombrix
