// The message registry's three indexes. Internal: the public face is
// ombrix/core/message_meta.h. Kept apart so that the start-up registration of
// the system messages can fill the index while it is being built, without
// re-entering the accessor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "ombrix/core/message_meta.h"

namespace ombrix::detail {

class MessageIndex {
 public:
  // The process-wide index, built on first use with the system messages in it.
  static MessageIndex& Global();

  MessageMeta* Add(std::unique_ptr<MessageMeta> meta);

  // First by the address of the type's name, which within one program is
  // unique to the type and costs no string hashing; a type whose run-time
  // information was duplicated (a shared object) falls back to the full key.
  MessageMeta* ByType(std::type_index t) const {
    if (MessageMeta* m = Find(metaByTypeName_, t.name())) return m;
    return Find(metaByType_, t);
  }
  MessageMeta* ByID(std::int64_t id) const { return Find(metaByID_, id); }
  MessageMeta* ByFullName(std::string_view name) const { return Find(metaByFullName_, name); }

 private:
  MessageIndex() = default;

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  template <class Map, class Key>
  static MessageMeta* Find(const Map& m, const Key& k) {
    auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
  }

  std::unordered_map<const char*, MessageMeta*> metaByTypeName_;
  std::unordered_map<std::type_index, MessageMeta*> metaByType_;
  std::unordered_map<std::string, MessageMeta*, NameHash, std::equal_to<>> metaByFullName_;
  std::unordered_map<std::int64_t, MessageMeta*> metaByID_;
  std::vector<std::unique_ptr<MessageMeta>> records_;
};

// Registers the six system messages with the "binary" codec (sysmsg_registration.cc).
void RegisterSystemMessages(MessageIndex& index);

}  // namespace ombrix::detail
