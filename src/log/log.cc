#include "ombrix/log/log.h"

#include <mutex>
#include <vector>

namespace ombrix::log {

namespace detail {
constinit std::atomic<logs::OrvLogger*> installed{nullptr};
}  // namespace detail

void SetLog(std::shared_ptr<logs::OrvLogger> v) {
  // Every logger ever installed is kept, so a raw pointer read by mLog() on
  // another thread never dangles.
  static std::mutex mu;
  static std::vector<std::shared_ptr<logs::OrvLogger>> kept;
  std::lock_guard<std::mutex> lock(mu);
  detail::installed.store(v.get(), std::memory_order_release);
  if (v != nullptr) kept.push_back(std::move(v));
}

}  // namespace ombrix::log
