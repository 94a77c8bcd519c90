// The time header, the adapter configuration decoder and the quoting of names in error texts.
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix/logs/config.h"
#include "ombrix/logs/logger.h"

namespace ombrix::logs {
namespace {

// The time point of a local wall-clock time plus a fraction of a second.
TimePoint Local(int y, int mo, int d, int h, int mi, int s, std::chrono::nanoseconds frac) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A value of -1 lets mktime decide whether daylight saving applies on that date, so the fields
  // are read as local wall-clock time in any season.
  tm.tm_isdst = -1;
  // from_time_t gives whole seconds; the fraction is added after a duration_cast, which drops any
  // part finer than the clock's tick.
  return std::chrono::system_clock::from_time_t(mktime(&tm)) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(frac);
}

// The header is date, time, a dot, three millisecond digits and one trailing space, 24 characters
// in all. The fraction is cut, not rounded: 42987us gives .042 and 999999999ns gives .999 rather
// than rolling into the next second.
TEST(TimeHeader, DigitsDayAndHour) {
  using namespace std::chrono_literals;
  struct Case {
    TimePoint when;
    std::string want;
    int day;
    int hour;
  };
  const std::vector<Case> cases = {
      {Local(2024, 3, 5, 14, 7, 9, 42987us), "2024/03/05 14:07:09.042 ", 5, 14},
      {Local(2024, 12, 31, 23, 59, 59, 999900us), "2024/12/31 23:59:59.999 ", 31, 23},
      {Local(2025, 1, 1, 0, 0, 0, 0ns), "2025/01/01 00:00:00.000 ", 1, 0},
      {Local(1999, 7, 9, 8, 5, 3, 999999999ns), "1999/07/09 08:05:03.999 ", 9, 8},
      {Local(2024, 2, 29, 12, 30, 45, 100ms), "2024/02/29 12:30:45.100 ", 29, 12},
      {Local(2038, 1, 19, 3, 14, 8, 1ms), "2038/01/19 03:14:08.001 ", 19, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Twice: the second call is served from the cached second.
    for (int i = 0; i < 2; ++i) {
      // The second pass uses the same time point, so the cached result must equal a freshly
      // formatted one, including day and hour.
      const TimeHeader h = formatTimeHeader(c.when);
      EXPECT_EQ(h.view(), c.want);
      EXPECT_EQ(h.day, c.day);
      EXPECT_EQ(h.hour, c.hour);
    }
  }
}

// One microsecond separates 23:59:59.999999 from midnight, so the header must move to the new
// date. The last call goes back one microsecond and checks that the newer cached second is not
// reused.
TEST(TimeHeader, ChangesSecondAcrossMidnightWithinOneThread) {
  using namespace std::chrono_literals;
  const TimePoint last = Local(2024, 3, 5, 23, 59, 59, 999999us);
  EXPECT_EQ(formatTimeHeader(last).view(), "2024/03/05 23:59:59.999 ");
  const TimeHeader next = formatTimeHeader(last + 1us);
  EXPECT_EQ(next.view(), "2024/03/06 00:00:00.000 ");
  EXPECT_EQ(next.day, 6);
  EXPECT_EQ(next.hour, 0);
  EXPECT_EQ(formatTimeHeader(last).view(), "2024/03/05 23:59:59.999 ");
}

// If this time precedes the epoch in the local zone, the tick count is negative. The expected :58
// and .250 then need the split into seconds and milliseconds to round down rather than truncate
// toward zero.
TEST(TimeHeader, BeforeTheEpoch) {
  using namespace std::chrono_literals;
  EXPECT_EQ(formatTimeHeader(Local(1969, 12, 31, 23, 59, 58, 250ms)).view(), "1969/12/31 23:59:58.250 ");
}

// Key lookup ignores case, so Level and MAXDAYS match. A key with no target, such as other, is
// skipped, and each target's C++ type selects the JSON kind it accepts.
TEST(Config, DecodesEveryFieldKind) {
  int level = 7;
  std::int64_t maxdays = 7;
  bool daily = true;
  std::string perm = "0660";
  // The list is preset to a non-empty value, so the check below shows that decoding replaces the
  // vector rather than appending to it.
  std::vector<std::string> separate = {"old"};
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the expected value shows
  // integers reach int64 targets without passing through floating point.
  auto err = DecodeConfig(
      R"({"Level": -2, "MAXDAYS": 9007199254740993, "daily": false, "perm": "0600",
          "separate": ["error", null, "debug"], "other": {"x": [1]}})",
      {{"level", &level}, {"maxdays", &maxdays}, {"daily", &daily}, {"perm", &perm}, {"separate", &separate}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(level, -2);
  EXPECT_EQ(maxdays, 9007199254740993);
  EXPECT_FALSE(daily);
  EXPECT_EQ(perm, "0600");
  // A null array element becomes an empty string.
  EXPECT_EQ(separate, (std::vector<std::string>{"error", "", "debug"}));
}

// Each message names the key and the JSON kind found. An int target takes only 32 bits, so
// 2147483648 is refused, while the int64 maxdays refuses 18446744073709551615. 1e3 counts as a
// number, not an integer.
TEST(Config, Errors) {
  struct Case {
    std::string json;
    std::string err;  // empty: any error
  };
  // The last three cases are an empty text, a truncated object and a string holding a byte that
  // decoding refuses; only failure is checked for them.
  const std::vector<Case> cases = {
      {R"({"level": "1"})", R"(logs: config key "level": want an integer, got string)"},
      {R"({"level": 2147483648})", R"(logs: config key "level": 2147483648 out of range)"},
      {R"({"level": -2147483649})", R"(logs: config key "level": -2147483649 out of range)"},
      {R"({"maxdays": 18446744073709551615})", R"(logs: config key "maxdays": 18446744073709551615 out of range)"},
      {R"({"maxdays": 1e3})", R"(logs: config key "maxdays": want an integer, got number)"},
      {R"({"daily": 0})", R"(logs: config key "daily": want a boolean, got number)"},
      {R"({"perm": 600})", R"(logs: config key "perm": want a string, got number)"},
      {R"({"separate": "error"})", R"(logs: config key "separate": want an array of strings, got string)"},
      {R"({"separate": [1]})", R"(logs: config key "separate": want an array of strings, got array)"},
      {"true", "logs: config must be a JSON object, got boolean"},
      {"", ""},
      {"{", ""},
      {"{\"perm\": \"\xff\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    int level = 0;
    std::int64_t maxdays = 0;
    bool daily = false;
    std::string perm;
    std::vector<std::string> separate;
    auto err = DecodeConfig(c.json, {{"level", &level},
                                     {"maxdays", &maxdays},
                                     {"daily", &daily},
                                     {"perm", &perm},
                                     {"separate", &separate}});
    ASSERT_TRUE(err);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
    }
  }
}

TEST(Quote, NamesInErrorTextsAreQuotedAndEscaped) {
  auto lg = NewLogger();
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"my kind-1.x", R"("my kind-1.x")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\x85", R"("\u0085")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lg->DelLogger(c.in).Text(), "logs: unknown adaptername " + c.want + " (forgotten Register?)");
  }
}

}  // namespace
}  // namespace ombrix::logs
