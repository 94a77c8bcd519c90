// The format-and-call-site argument of the level methods. A level method
// called with arguments takes a fmt format string checked at compile time; one
// called with the text alone uses the text unchanged (a "%" or "{" in it is
// printed as it stands). Both record the call site of the level method.
#pragma once

#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace ombrix::logs {

// The file and line of a call. Captured through the compiler built-ins as a
// default argument, so it names the caller of the function that declares it.
struct CallSite {
  const char* file = "???";
  unsigned line = 0;
  static constexpr CallSite current(const char* f = __builtin_FILE(),
                                    unsigned l = __builtin_LINE()) {
    return CallSite{f, l};
  }
};

template <class... Args>
struct FormatAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, CallSite l = CallSite::current())
      : fmt(s), loc(l) {}
  fmt::format_string<Args...> fmt;
  CallSite loc;
};

// The format string of a call with arguments Args (which are deduced from the
// arguments, never from the string).
template <class... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

struct TextAt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  TextAt(const S& s, CallSite l = CallSite::current())  // NOLINT
      : text(s), loc(l) {}
  std::string_view text;
  CallSite loc;
};

}  // namespace ombrix::logs
