#include "ombrix/kcp/clock.h"

#include <chrono>

namespace ombrix::kcp::detail {

std::uint32_t steadyMs() {
  // Taken once, the first time anything asks for the time.
  static const auto refTime = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::now() - refTime;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace ombrix::kcp::detail
