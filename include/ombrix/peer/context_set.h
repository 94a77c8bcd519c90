// CoreContextSet: the ContextSet of peers and sessions, a short list of
// key/value pairs in the order their keys were first set, guarded by a
// reader/writer lock. Lookups are linear; the list is small.
#pragma once

#include <any>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "ombrix/core/context_set.h"

namespace ombrix::peer {

class CoreContextSet : public virtual ContextSet {
 public:
  // Replaces key and value of the pair with an equal key in place, or appends.
  void SetContext(AnyKey key, std::any v) override;
  std::optional<std::any> GetContext(const AnyKey& key) const override;

 private:
  mutable std::shared_mutex ctxesGuard_;  // guards ctxes_
  std::vector<std::pair<AnyKey, std::any>> ctxes_;
};

}  // namespace ombrix::peer
