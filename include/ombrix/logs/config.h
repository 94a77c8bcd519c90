// Adapter configuration: one JSON object whose keys set the adapter's fields.
// Keys are matched without regard to letter case and applied in document order
// (a repeated key: the last wins); keys the adapter does not know are ignored;
// absent keys and null values leave the field's default. Invalid JSON, a value of the wrong type or an integer out of
// the field's range is an error.
//
//   int level = 7; bool color = true;
//   if (auto err = DecodeConfig(text, {{"level", &level}, {"color", &color}})) ...
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrix/base/error.h"

namespace ombrix::logs {

struct ConfigKey {
  std::string_view name;
  std::variant<int*, std::int64_t*, bool*, std::string*, std::vector<std::string>*> field;
};

ombrix::Error DecodeConfig(std::string_view json, std::initializer_list<ConfigKey> keys);

}  // namespace ombrix::logs
