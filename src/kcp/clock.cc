#include "ombrix/kcp/clock.h"

#include <time.h>

#include <chrono>

namespace ombrix::kcp::detail {
namespace {

// The transport's start, taken once, the first time anything asks for the time.
const std::chrono::steady_clock::time_point& refTime() {
  static const auto t = std::chrono::steady_clock::now();
  return t;
}

std::uint32_t sinceRef(std::chrono::steady_clock::duration now) {
  const auto elapsed = now - refTime().time_since_epoch();
  // The coarse clock may lag the reference by a tick just after start.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

std::uint32_t steadyMs() { return sinceRef(std::chrono::steady_clock::now().time_since_epoch()); }

std::uint32_t coarseMs() {
  // steady_clock is CLOCK_MONOTONIC here; its coarse twin shares the epoch.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return sinceRef(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace ombrix::kcp::detail
