// mLog: the framework's logger reference. The application installs a logger
// with SetLog before it makes any peer or queue; framework code logs through
// the wrappers below, which do nothing while no logger is installed and cost
// a load and one comparison when the level is filtered out.
//
//   ombrix::log::Warning("unexpected type {}", name);
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "ombrix/logs/logger.h"

namespace ombrix::log {

// Installs v as mLog. A logger once installed lives until the process ends,
// so a thread still logging through a replaced one stays safe.
void SetLog(std::shared_ptr<logs::OrvLogger> v);

namespace detail {
extern std::atomic<logs::OrvLogger*> installed;
}  // namespace detail

// The installed logger, or nullptr.
inline logs::OrvLogger* mLog() { return detail::installed.load(std::memory_order_acquire); }

#define OMBRIX_LOG_LEVEL_FN(Name, L)                                                           \
  inline void Name(logs::TextAt t) {                                                           \
    if (auto* lg = mLog(); lg != nullptr && lg->Enabled(L)) lg->writeMsg(L, t.text, t.loc);    \
  }                                                                                            \
  template <class A, class... R>                                                               \
  void Name(logs::Format<A, R...> f, A&& a, R&&... r) {                                        \
    if (auto* lg = mLog(); lg != nullptr && lg->Enabled(L)) {                                  \
      lg->writeFormatted(L, f, std::forward<A>(a), std::forward<R>(r)...);                     \
    }                                                                                          \
  }
OMBRIX_LOG_LEVEL_FN(Error, logs::LevelError)
OMBRIX_LOG_LEVEL_FN(Warning, logs::LevelWarning)
OMBRIX_LOG_LEVEL_FN(Info, logs::LevelInformational)
OMBRIX_LOG_LEVEL_FN(Debug, logs::LevelDebug)
#undef OMBRIX_LOG_LEVEL_FN

}  // namespace ombrix::log
