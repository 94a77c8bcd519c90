// The 24-byte time header, built digit by digit from a constant table. The
// broken-down local time is computed once per second and thread and reused for
// every line of that second; only the milliseconds change between them.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ombrix/logs/logger.h"

namespace ombrix::logs {
namespace {

// "00", "01", ... "99" back to back.
constexpr std::array<char, 200> kTwoDigits = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

void put2(char* p, int v) { std::memcpy(p, &kTwoDigits[2 * v], 2); }

// Bytes 0..18 ("YYYY/MM/DD hh:mm:ss") of one second, with its day and hour.
struct Second {
  std::int64_t epoch = std::numeric_limits<std::int64_t>::min();
  std::array<char, 19> text{};
  int day = 0;
  int hour = 0;
};

void fillSecond(Second& s, std::int64_t epoch) {
  std::tm tm{};
  const time_t t = static_cast<time_t>(epoch);
  if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};
  const int year = std::clamp(tm.tm_year + 1900, 0, 9999);
  char* p = s.text.data();
  put2(p, year / 100);
  put2(p + 2, year % 100);
  p[4] = '/';
  put2(p + 5, tm.tm_mon + 1);
  p[7] = '/';
  put2(p + 8, tm.tm_mday);
  p[10] = ' ';
  put2(p + 11, tm.tm_hour);
  p[13] = ':';
  put2(p + 14, tm.tm_min);
  p[16] = ':';
  put2(p + 17, tm.tm_sec);
  s.epoch = epoch;
  s.day = tm.tm_mday;
  s.hour = tm.tm_hour;
}

}  // namespace

TimeHeader formatTimeHeader(TimePoint when) {
  using namespace std::chrono;
  const auto sec = floor<seconds>(when);
  const int ms = static_cast<int>(duration_cast<milliseconds>(when - sec).count());
  const std::int64_t epoch = sec.time_since_epoch().count();

  thread_local Second cached;
  if (cached.epoch != epoch) fillSecond(cached, epoch);

  TimeHeader h;
  std::memcpy(h.bytes.data(), cached.text.data(), cached.text.size());
  h.bytes[19] = '.';
  h.bytes[20] = static_cast<char>('0' + ms / 100);
  put2(&h.bytes[21], ms % 100);
  h.bytes[23] = ' ';
  h.day = cached.day;
  h.hour = cached.hour;
  return h;
}

}  // namespace ombrix::logs
