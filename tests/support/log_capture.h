// Log capture for tests: a logger adapter that records every line it is given
// in one process-wide store, and a way to install such a logger as mLog.
//
//   auto lg = ombrix::testing::InstallLogCapture();   // store emptied
//   ... code that logs ...
//   auto errs = ombrix::testing::CapturedLinesWith("failed(");
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ombrix/log/log.h"
#include "ombrix/logs/logger.h"

namespace ombrix::testing {

// One line as the logger delivered it: its level and the formatted text
// (level tag and prefix included, e.g. "[E]  text").
struct LogLine {
  int level = 0;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

namespace detail {
struct LogStore {
  std::mutex mu;
  std::vector<LogLine> lines;
};
inline LogStore& logStore() {
  static LogStore s;
  return s;
}
}  // namespace detail

// Records what it is given; loggers keep writing from other threads, so the
// store is locked.
class CaptureAdapter : public logs::Logger {
 public:
  void Destroy() override {}
  void Flush() override {}
  Error Init(std::string_view) override { return {}; }
  Error WriteMsg(logs::TimePoint, std::string_view msg, int level) override {
    auto& s = detail::logStore();
    std::lock_guard lock(s.mu);
    s.lines.push_back({level, std::string(msg)});
    return {};
  }
};

inline void ClearCapturedLines() {
  auto& s = detail::logStore();
  std::lock_guard lock(s.mu);
  s.lines.clear();
}

// Every line captured since the last clear, in the order written.
inline std::vector<LogLine> CapturedLines() {
  auto& s = detail::logStore();
  std::lock_guard lock(s.mu);
  return s.lines;
}

// The captured lines whose text contains needle.
inline std::vector<LogLine> CapturedLinesWith(std::string_view needle) {
  std::vector<LogLine> out;
  for (auto& l : CapturedLines()) {
    if (l.text.find(needle) != std::string::npos) out.push_back(std::move(l));
  }
  return out;
}

// Installs as mLog a fresh logger whose only adapter is a capture, and
// empties the store. Loggers installed earlier still write to the same
// store if a thread keeps using them.
inline std::shared_ptr<logs::OrvLogger> InstallLogCapture() {
  static const bool registered = [] {
    logs::Register("test_capture", [] { return std::make_unique<CaptureAdapter>(); });
    return true;
  }();
  (void)registered;
  auto lg = logs::NewLogger();
  if (lg->SetLogger("test_capture")) std::abort();
  ClearCapturedLines();
  log::SetLog(lg);
  return lg;
}

}  // namespace ombrix::testing
