// The default text form of a value: decimal digits for numbers, the text for
// strings, true/false for booleans, and String() for types that have one.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace ombrix {

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
std::string TextOf(const T& v) {
  if constexpr (HasString<T>) {
    return v.String();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::to_string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    static_assert(sizeof(T) == 0, "TextOf: no default text form for this type");
  }
}

}  // namespace ombrix
