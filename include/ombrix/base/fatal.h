// Programming errors (duplicate registrations, unknown names, type mismatches)
// are raised as FatalError carrying the exact text the system prints. Left
// uncaught at start-up, it ends the program with that text.
#pragma once

#include <stdexcept>
#include <string>

namespace ombrix {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& text) : std::runtime_error(text) {}
};

[[noreturn]] inline void Fatal(const std::string& text) { throw FatalError(text); }

}  // namespace ombrix
