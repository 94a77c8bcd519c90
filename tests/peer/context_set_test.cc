/*
 * Tests for CoreContextSet, the typed key-value store that peers and sessions mix in. Keys match
 * only when both their type and their value are equal. GetContext returns an optional any, so a
 * missing key and a stored empty value can be told apart. FetchContext returns false for a missing
 * key, copies only into a variable of exactly the stored type or into std::any, and raises
 * FatalError on any other mismatch.
 */
#include "ombrix/peer/context_set.h"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <string>

#include "ombrix/base/bytes.h"
#include "ombrix/base/fatal.h"

namespace ombrix::peer {
namespace {

// A record type used both as a context key and as a stored value; the defaulted == lets EXPECT_EQ
// compare fetched records.
struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

TEST(CoreContextSet, KeysAreEqualOnlyWithTheSameTypeAndValue) {
  CoreContextSet c;
  c.SetContext(1, std::string("int"));
  c.SetContext(std::int64_t{1}, std::string("int64"));
  c.SetContext(1u, std::string("unsigned"));
  c.SetContext("1", std::string("string"));
  c.SetContext(Point{1, 2}, std::string("record"));

  auto text = [&](const AnyKey& k) {
    auto v = c.GetContext(k);
    return v ? std::any_cast<std::string>(*v) : std::string("<none>");
  };
  // An int, an int64, an unsigned and a string all with the value 1 sit side by side as five
  // separate entries.
  EXPECT_EQ(text(1), "int");
  EXPECT_EQ(text(std::int64_t{1}), "int64");
  EXPECT_EQ(text(1u), "unsigned");
  // The key was stored as a string literal and is found here through a std::string, so those two
  // forms compare equal.
  EXPECT_EQ(text(std::string("1")), "string");
  EXPECT_EQ(text(Point{1, 2}), "record");
  EXPECT_EQ(text(Point{2, 1}), "<none>");
  EXPECT_EQ(text(2), "<none>");
}

TEST(CoreContextSet, SettingAKeyAgainReplacesItsValue) {
  CoreContextSet c;
  c.SetContext("k", 1);
  c.SetContext("other", 5);
  c.SetContext("k", 2);
  int v = 0;
  EXPECT_TRUE(c.FetchContext("k", v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(c.FetchContext("other", v));
  EXPECT_EQ(v, 5);
}

// The outer optional is empty only for a missing key; the inner any is empty for a stored empty
// value.
TEST(CoreContextSet, GetContextTellsAMissingKeyFromAStoredEmptyValue) {
  CoreContextSet c;
  EXPECT_FALSE(c.GetContext("missing").has_value());
  c.SetContext("empty", std::any());
  auto v = c.GetContext("empty");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->has_value());
}

TEST(CoreContextSet, FetchOfAMissingKeyLeavesTheVariableAlone) {
  CoreContextSet c;
  std::int32_t v = 42;
  EXPECT_FALSE(c.FetchContext("missing", v));
  EXPECT_EQ(v, 42);
}

// One stored value fetched into variables of the plain kinds: only the exact
// type copies; everything else is a fatal type mismatch.
template <class T>
bool Fetches(const CoreContextSet& c, T expected) {
  // Value-initialised first, so a fetch that wrongly reports success without writing cannot match
  // a nonzero expected value.
  T out{};
  bool ok = c.FetchContext("v", out);
  return ok && out == expected;
}

template <class T>
bool IsFatal(const CoreContextSet& c) {
  T out{};
  // A fetch that returns, whether true or false, counts as not fatal; a missing "v" therefore
  // never counts.
  try {
    c.FetchContext("v", out);
  } catch (const FatalError&) {
    return true;
  }
  return false;
}

// No conversion is made: an int32 is not widened, re-signed, turned into a floating or bool value,
// or formatted as text.
TEST(CoreContextSet, FetchOfPlainKindsNeedsTheExactType) {
  CoreContextSet c;
  c.SetContext("v", std::int32_t{7});
  EXPECT_TRUE(Fetches<std::int32_t>(c, 7));
  EXPECT_TRUE(IsFatal<std::int64_t>(c));
  EXPECT_TRUE(IsFatal<std::uint32_t>(c));
  EXPECT_TRUE(IsFatal<double>(c));
  EXPECT_TRUE(IsFatal<bool>(c));
  EXPECT_TRUE(IsFatal<std::string>(c));

  c.SetContext("v", 2.5f);
  EXPECT_TRUE(Fetches<float>(c, 2.5f));
  EXPECT_TRUE(IsFatal<double>(c));

  c.SetContext("v", std::uint64_t{9});
  EXPECT_TRUE(Fetches<std::uint64_t>(c, 9));
  EXPECT_TRUE(IsFatal<std::int64_t>(c));

  // Bytes and std::string are kept apart in both directions, though both hold byte sequences.
  c.SetContext("v", Bytes{1, 2});
  EXPECT_TRUE(Fetches<Bytes>(c, Bytes{1, 2}));
  EXPECT_TRUE(IsFatal<std::string>(c));

  c.SetContext("v", std::string("text"));
  EXPECT_TRUE(Fetches<std::string>(c, "text"));
  EXPECT_TRUE(IsFatal<Bytes>(c));
}

TEST(CoreContextSet, FetchOfAStoredEmptyValue) {
  CoreContextSet c;
  c.SetContext("v", std::any());
  // A record variable is reset to its default value.
  Point p{3, 4};
  EXPECT_TRUE(c.FetchContext("v", p));
  EXPECT_EQ(p, Point{});
  // A plain kind does not match an empty value.
  EXPECT_TRUE(IsFatal<std::string>(c));
  EXPECT_TRUE(IsFatal<std::int64_t>(c));
  // An any variable takes the empty value.
  std::any a = 5;
  EXPECT_TRUE(c.FetchContext("v", a));
  EXPECT_FALSE(a.has_value());
}

// A record goes only into its own type or into std::any.
TEST(CoreContextSet, FetchOfOtherTypesNeedsTheSameType) {
  CoreContextSet c;
  c.SetContext("v", Point{1, 2});
  Point p;
  EXPECT_TRUE(c.FetchContext("v", p));
  EXPECT_EQ(p, (Point{1, 2}));
  std::any a;
  EXPECT_TRUE(c.FetchContext("v", a));
  EXPECT_EQ(std::any_cast<Point>(a), (Point{1, 2}));

  // A distinct local type, so its mismatch with Point is by type alone.
  struct Other {
    int z = 0;
  };
  EXPECT_TRUE(IsFatal<Other>(c));
  EXPECT_TRUE(IsFatal<std::int32_t>(c));
}

}  // namespace
}  // namespace ombrix::peer
