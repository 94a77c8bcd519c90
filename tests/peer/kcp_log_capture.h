// Log capture for the KCP peer and processor suites: while alive, mLog is a
// capturing logger; lines are read as "<level> <message>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"

namespace ombrix::testing {

class LogCapture {
 public:
  LogCapture() { InstallLogCapture(); }
  ~LogCapture() { log::SetLog(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return Texts(-1, ""); }
  // Lines that contain needle.
  std::vector<std::string> With(std::string_view needle) const { return Texts(-1, needle); }
  // Lines written at the Error level.
  std::vector<std::string> Errors() const { return Texts(logs::LevelError, ""); }

 private:
  // The lines of level (any if -1) whose text contains needle.
  static std::vector<std::string> Texts(int level, std::string_view needle) {
    std::vector<std::string> out;
    for (const auto& l : CapturedLinesWith(needle)) {
      if (level < 0 || l.level == level) out.push_back(std::to_string(l.level) + " " + l.text);
    }
    return out;
  }
};

}  // namespace ombrix::testing
