#include "ombrix/util/string_hash.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ombrix::StringHash;

TEST(StringHash, KnownValues) {
  struct Case {
    std::string s;
    std::uint16_t hash;
  };
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"a", 12513},
           {"abc", 31910},
           {"\xc3\xa9", 30057},          // U+00E9: one code point, not two bytes
           {"\xe2\x82\xac", 30380},      // U+20AC
           {"\xf0\x9f\x98\x80", 62976},  // U+1F600: above 16 bits, kept to 16 by the sum
           {"ombrix.SessionConnected", 32214},
       }) {
    EXPECT_EQ(StringHash(c.s), c.hash) << c.s;
  }
}

TEST(StringHash, EachByteOfABrokenSequenceCountsAsOneReplacementCharacter) {
  const std::string one = "\xef\xbf\xbd";  // U+FFFD itself
  struct Case {
    std::string s, same;
  };
  for (const Case& c : std::vector<Case>{
           {"\xff", one},
           {"\xc3", one},  // truncated at the end
           {"\xc3"
            "a",
            one + "a"},                                  // truncated before an ASCII byte
           {"\xc0\x80", one + one},                      // overlong form
           {"\xed\xa0\x80", one + one + one},            // surrogate
           {"\xe2\x82", one + one},                      // truncated three-byte sequence
           {"\xf4\x90\x80\x80", one + one + one + one},  // above U+10FFFF
       }) {
    EXPECT_EQ(StringHash(c.s), StringHash(c.same));
  }
  EXPECT_EQ(StringHash("\xff"), 65149);
}

}  // namespace
