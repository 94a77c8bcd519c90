// The text of the FatalError that f raises, or "(no fatal error)".
#pragma once

#include <string>
#include <utility>

#include "ombrix/base/fatal.h"

namespace ombrix::testing {

template <class F>
std::string FatalText(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const ombrix::FatalError& e) {
    return e.what();
  }
  return "(no fatal error)";
}

}  // namespace ombrix::testing
