/*
 * Stores per-peer context values as key/value pairs in a vector under a shared mutex and finds
 * them by linear scan. Setting an existing key replaces its value in place, and a missing key
 * reads as nullopt.
 */
#include "ombrix/peer/context_set.h"

#include <mutex>

namespace ombrix::peer {

void CoreContextSet::SetContext(AnyKey key, std::any v) {
  std::unique_lock lock(ctxesGuard_);
  for (auto& [k, value] : ctxes_) {
    if (k == key) {
      k = std::move(key);
      value = std::move(v);
      return;
    }
  }
  ctxes_.emplace_back(std::move(key), std::move(v));
}

std::optional<std::any> CoreContextSet::GetContext(const AnyKey& key) const {
  std::shared_lock lock(ctxesGuard_);
  for (const auto& [k, value] : ctxes_) {
    if (k == key) return value;
  }
  return std::nullopt;
}

}  // namespace ombrix::peer
