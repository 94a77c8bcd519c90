// The transport's millisecond time base. Every time inside the engine is a
// 32-bit count of milliseconds since the transport started; times and sequence
// numbers are compared through their signed 32-bit difference so that both
// wrap around safely.
#pragma once

#include <atomic>
#include <cstdint>

namespace ombrix::kcp {

// later - earlier, reinterpreted as a signed 32-bit number.
constexpr std::int32_t _itimediff(std::uint32_t later, std::uint32_t earlier) {
  return static_cast<std::int32_t>(later - earlier);
}

using MsClockFn = std::uint32_t (*)();

namespace detail {
inline std::atomic<MsClockFn> clock_override{nullptr};
std::uint32_t steadyMs();
std::uint32_t coarseMs();
}  // namespace detail

// Milliseconds since the transport's start, truncated to 32 bits.
inline std::uint32_t currentMs() {
  if (MsClockFn f = detail::clock_override.load(std::memory_order_relaxed)) return f();
  return detail::steadyMs();
}

// The same time base read from the kernel's coarse clock: at most a few
// milliseconds behind currentMs() and several times cheaper to read. For
// timers measured in seconds, such as the FEC decoder's expiry.
inline std::uint32_t currentMsCoarse() {
  if (MsClockFn f = detail::clock_override.load(std::memory_order_relaxed)) return f();
  return detail::coarseMs();
}

// Replaces the time base, for tests that drive time by hand; nullptr restores
// the real clock. Set it before the engines under test run.
inline void SetClockOverride(MsClockFn f) { detail::clock_override.store(f); }

}  // namespace ombrix::kcp
