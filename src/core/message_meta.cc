/*
 * Validates message records and enters them into the process-wide index, answers lookups by type,
 * ID and full name, and stores named context values per record. MessageIndex::Global builds the
 * index once and fills it with the system messages. Add checks a record against every index before
 * it inserts, so a refused record changes nothing. The free functions all go through Global.
 * Context entries sit in a small list behind a shared mutex: writers lock it exclusively, readers
 * share it.
 */
#include "ombrix/core/message_meta.h"

#include <mutex>

#include <fmt/format.h>

#include "core/message_index.h"
#include "ombrix/base/fatal.h"
#include "ombrix/codec/registry.h"

namespace ombrix {

namespace detail {

// Splits at the last dot, and the package keeps only the segment before it: "a.b.Msg" gives
// package "b" and name "Msg", and "Msg" gives an empty package.
void SplitFullName(std::string_view full, std::string& package, std::string& name) {
  auto dot = full.rfind('.');
  if (dot == std::string_view::npos) {
    package.clear();
    name = full;
    return;
  }
  name = full.substr(dot + 1);
  auto pkg = full.substr(0, dot);
  auto prev = pkg.rfind('.');
  package = prev == std::string_view::npos ? pkg : pkg.substr(prev + 1);
}

MessageIndex& MessageIndex::Global() {
  static MessageIndex* index = [] {
    auto* built = new MessageIndex;  // never destroyed: records outlive every task
    // The system messages are added through the index under construction, because calling Global
    // again during its own static initialization would not return.
    RegisterSystemMessages(*built);
    return built;
  }();
  return *index;
}

MessageMeta* MessageIndex::Add(std::unique_ptr<MessageMeta> meta) {
  if (!meta || !meta->Type) Fatal("message meta require 'Type' field");
  // Every check runs before anything is entered, so a refused record leaves
  // the indexes as they were.
  if (ByType(meta->Type->id)) {
    Fatal(fmt::format("Duplicate message meta register by type: {} name: {}", meta->ID,
                      meta->TypeName()));
  }
  const std::string full = meta->FullName();
  if (ByFullName(full)) Fatal(fmt::format("Duplicate message meta register by fullname: {}", full));
  // ID 0 is refused because MessageToID uses 0 to mean an unregistered message.
  if (meta->ID == 0) Fatal(fmt::format("message meta require 'ID' field: {}", meta->TypeName()));
  if (const MessageMeta* pre = ByID(meta->ID)) {
    Fatal(fmt::format("Duplicate message meta register by id: {} type: {}, pre type: {}", meta->ID,
                      meta->TypeName(), pre->TypeName()));
  }
  // The raw pointer is taken before ownership moves into records_; the record itself never moves,
  // so the pointers in the maps stay valid.
  MessageMeta* m = meta.get();
  records_.push_back(std::move(meta));
  metaByTypeName_.emplace(m->Type->id.name(), m);
  metaByType_.emplace(m->Type->id, m);
  metaByFullName_.emplace(full, m);
  metaByID_.emplace(m->ID, m);
  return m;
}

}  // namespace detail

// Setting a name that already exists replaces its value rather than adding a second entry.
MessageMeta& MessageMeta::SetContext(std::string_view name, std::any data) {
  std::unique_lock lock(ctxListGuard_);
  for (auto& c : ctxList_) {
    if (c.name == name) {
      c.data = std::move(data);
      return *this;
    }
  }
  ctxList_.push_back({std::string(name), std::move(data)});
  return *this;
}

std::optional<std::any> MessageMeta::GetContext(std::string_view key) const {
  std::shared_lock lock(ctxListGuard_);
  for (const auto& c : ctxList_) {
    // A copy of the stored std::any is returned while the shared lock is held.
    if (c.name == key) return c.data;
  }
  return std::nullopt;
}

std::string MessageMeta::GetContextAsString(std::string_view key, std::string defaultValue) const {
  auto v = GetContext(key);
  if (v) {
    // The stored type must be exactly std::string; for example, a stored const char* yields
    // defaultValue.
    if (const auto* s = std::any_cast<std::string>(&*v)) return *s;
  }
  return defaultValue;
}

std::int64_t MessageMeta::GetContextAsInt(std::string_view name, std::int64_t defaultValue) const {
  auto v = GetContext(name);
  if (v) {
    // Only an exact std::int64_t matches; a stored int yields defaultValue.
    if (const auto* n = std::any_cast<std::int64_t>(&*v)) return *n;
  }
  return defaultValue;
}

MessageMeta* RegisterMessageMeta(std::unique_ptr<MessageMeta> meta) {
  return detail::MessageIndex::Global().Add(std::move(meta));
}

MessageMeta* MessageMetaByType(std::type_index t) {
  return detail::MessageIndex::Global().ByType(t);
}

MessageMeta* MessageMetaByMsg(const AnyMsg& msg) {
  // An empty message has no type to look up.
  if (!msg) return nullptr;
  return MessageMetaByType(msg.Type());
}

MessageMeta* MessageMetaByID(std::int64_t id) {
  return detail::MessageIndex::Global().ByID(id);
}

MessageMeta* MessageMetaByFullName(std::string_view fullName) {
  return detail::MessageIndex::Global().ByFullName(fullName);
}

std::int64_t MessageToID(const AnyMsg& msg) {
  const MessageMeta* meta = MessageMetaByMsg(msg);
  return meta ? meta->ID : 0;
}

std::string_view MessageToName(const AnyMsg& msg) {
  const MessageMeta* meta = MessageMetaByMsg(msg);
  return meta ? meta->TypeName() : std::string_view();
}

std::string MessageToString(const AnyMsg& msg) {
  return msg.String();
}

// Measures the size by doing a full encode into a scratch buffer; 0 covers an unknown type, a
// missing codec and a failed encode alike.
std::int64_t MessageSize(const AnyMsg& msg) {
  const MessageMeta* meta = MessageMetaByMsg(msg);
  if (!meta || !meta->Codec) return 0;
  Bytes out;
  if (meta->Codec->Encode(msg, nullptr, out)) return 0;
  return static_cast<std::int64_t>(out.size());
}

}  // namespace ombrix
