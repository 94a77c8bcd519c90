/*
 * Applies a JSON object of settings to caller-owned fields: each ConfigKey pairs a name with a
 * typed pointer, and DecodeConfig matches document keys to those names while ignoring case. The
 * matched value goes through the setField overload chosen by the pointer's type. Each overload
 * checks the JSON type and, for integers, the range before it writes. The first failing key stops
 * decoding, so fields set from earlier keys keep their new values.
 */
#include "ombrix/logs/config.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrix::logs {
namespace {

using Json = nlohmann::ordered_json;  // keeps document order for repeated keys

// std::equal with both ranges checks the lengths first, so "Level" matches "level" but "lev" does
// not.
bool sameKey(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

ombrix::Error typeError(std::string_view key, std::string_view want, const Json& v) {
  return ombrix::Error(fmt::format("logs: config key \"{}\": want {}, got {}", key, want, v.type_name()));
}

template <class Int>
ombrix::Error setInt(std::string_view key, const Json& v, Int* out) {
  if (!v.is_number_integer()) return typeError(key, "an integer", v);
  // Non-negative integers are parsed as unsigned, so a value such as 3000000000 for an int is
  // caught here: it is above INT_MAX and reports out of range.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return ombrix::Error(fmt::format("logs: config key \"{}\": {} out of range", key, u));
    }
    *out = static_cast<Int>(u);
    return {};
  }
  const auto s = v.get<std::int64_t>();
  // Negative values land here; -1 into an int64 passes, while -3000000000 into an int fails the
  // min check.
  if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max()) {
    return ombrix::Error(fmt::format("logs: config key \"{}\": {} out of range", key, s));
  }
  *out = static_cast<Int>(s);
  return {};
}

ombrix::Error setField(std::string_view key, const Json& v, int* out) { return setInt(key, v, out); }
ombrix::Error setField(std::string_view key, const Json& v, std::int64_t* out) { return setInt(key, v, out); }

ombrix::Error setField(std::string_view key, const Json& v, bool* out) {
  if (!v.is_boolean()) return typeError(key, "a boolean", v);
  *out = v.get<bool>();
  return {};
}

ombrix::Error setField(std::string_view key, const Json& v, std::string* out) {
  if (!v.is_string()) return typeError(key, "a string", v);
  *out = v.get<std::string>();
  return {};
}

ombrix::Error setField(std::string_view key, const Json& v, std::vector<std::string>* out) {
  if (!v.is_array()) return typeError(key, "an array of strings", v);
  // The items are built aside, so a bad element leaves *out unchanged.
  std::vector<std::string> items;
  for (const Json& e : v) {
    // A null element becomes an empty string instead of an error.
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else {
      return typeError(key, "an array of strings", v);
    }
  }
  *out = std::move(items);
  return {};
}

}  // namespace

ombrix::Error DecodeConfig(std::string_view json, std::initializer_list<ConfigKey> keys) {
  Json doc;
  try {
    doc = Json::parse(json);
  } catch (const Json::exception& e) {
    return ombrix::Error(e.what());
  }
  // A literal null document decodes to no changes and no error.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return ombrix::Error(fmt::format("logs: config must be a JSON object, got {}", doc.type_name()));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    const Json& value = it.value();
    // A null value keeps the field's current value.
    if (value.is_null()) continue;
    for (const ConfigKey& k : keys) {
      // Only the first ConfigKey whose name matches is used; the break stops the search.
      if (!sameKey(name, k.name)) continue;
      if (auto err = std::visit([&](auto* field) { return setField(k.name, value, field); }, k.field)) {
        return err;
      }
      break;
    }
  }
  return {};
}

}  // namespace ombrix::logs
