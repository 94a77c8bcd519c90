// ContextSet: a small key/value store that peers and sessions carry for the
// application, and that the send path hands to codecs.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "ombrix/base/bytes.h"
#include "ombrix/base/fatal.h"

namespace ombrix {

// A context key: any value of a type with equality. Two keys are equal when they
// have the same dynamic type and equal values, so the int 1 and the int64_t 1
// are different keys. String literals are stored as std::string.
class AnyKey {
 public:
  template <class T>
    requires(!std::same_as<std::decay_t<T>, AnyKey>) && std::equality_comparable<T>
  AnyKey(T v) : value_(std::move(v)), equal_(&EqualAs<T>) {}  // NOLINT: implicit by design
  AnyKey(const char* s) : AnyKey(std::string(s)) {}           // NOLINT

  // A member rather than a hidden friend: a friend would be found by
  // argument-dependent lookup for containers of AnyKey and make the compiler try
  // converting their iterators into keys.
  bool operator==(const AnyKey& b) const {
    return value_.type() == b.value_.type() && equal_(value_, b.value_);
  }

  const std::any& value() const { return value_; }

 private:
  template <class T>
  static bool EqualAs(const std::any& a, const std::any& b) {
    return *std::any_cast<T>(&a) == *std::any_cast<T>(&b);
  }
  std::any value_;
  bool (*equal_)(const std::any&, const std::any&);
};

class ContextSet {
 public:
  virtual ~ContextSet() = default;

  // Stores v under key, replacing the value of an equal key in place.
  virtual void SetContext(AnyKey key, std::any v) = 0;

  // The value stored under key, or nullopt. A stored value may itself be empty.
  virtual std::optional<std::any> GetContext(const AnyKey& key) const = 0;

  // Copies the value stored under key into out and returns true; returns false
  // and leaves out alone when there is none.
  //  - For the plain kinds (integers of 32 and 64 bits, float, double, bool,
  //    string, Bytes) the stored value must be of exactly that type; there is
  //    no numeric conversion and an empty stored value does not match.
  //  - An std::any variable takes the stored value as it is (empty or not).
  //  - For any other type an empty stored value resets out to T{}, otherwise
  //    the stored value must hold exactly T.
  // A mismatch is a programming error and raises FatalError.
  template <class T>
  bool FetchContext(const AnyKey& key, T& out) const {
    auto found = GetContext(key);
    if (!found) return false;
    const std::any& v = *found;
    if constexpr (kPlainKind<T>) {
      if (const T* p = std::any_cast<T>(&v)) {
        out = *p;
        return true;
      }
    } else if constexpr (std::is_same_v<T, std::any>) {
      out = v;
      return true;
    } else {
      if (!v.has_value()) {
        out = T{};
        return true;
      }
      if (const T* p = std::any_cast<T>(&v)) {
        out = *p;
        return true;
      }
    }
    Fatal(std::string("FetchContext: type mismatch: stored ") +
          (v.has_value() ? v.type().name() : "nothing") + ", wanted " + typeid(T).name());
  }

 private:
  template <class T>
  static constexpr bool kPlainKind =
      std::is_same_v<T, int> || std::is_same_v<T, std::int32_t> ||
      std::is_same_v<T, std::int64_t> || std::is_same_v<T, unsigned> ||
      std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t> ||
      std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long> ||
      std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, bool> ||
      std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>;
};

}  // namespace ombrix
