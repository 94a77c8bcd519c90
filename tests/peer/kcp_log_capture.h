// Log capture for the KCP peer and processor suites: installs, as mLog, a
// logger whose one adapter records every line as "<level> <message>".
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ombrix/log/log.h"
#include "ombrix/logs/logger.h"

namespace ombrix::testing {

class LogCapture {
 public:
  LogCapture() {
    static const bool registered = [] {
      logs::Register("kcp_test_recorder", [] { return std::make_unique<Recorder>(); });
      return true;
    }();
    (void)registered;
    {
      std::lock_guard lock(store().mu);
      store().lines.clear();
    }
    logger_ = logs::NewLogger();
    (void)logger_->SetLogger("kcp_test_recorder");
    log::SetLog(logger_);
  }
  ~LogCapture() { log::SetLog(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(store().mu);
    return store().lines;
  }
  // Lines that contain needle.
  std::vector<std::string> With(std::string_view needle) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Lines written at the Error level.
  std::vector<std::string> Errors() const { return With("3 [E]"); }

 private:
  struct Store {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  static Store& store() {
    static Store s;
    return s;
  }
  class Recorder : public logs::Logger {
   public:
    void Destroy() override {}
    void Flush() override {}
    ombrix::Error Init(std::string_view) override { return {}; }
    ombrix::Error WriteMsg(logs::TimePoint, std::string_view msg, int level) override {
      std::lock_guard lock(store().mu);
      store().lines.push_back(std::to_string(level) + " " + std::string(msg));
      return {};
    }
  };
  std::shared_ptr<logs::OrvLogger> logger_;
};

}  // namespace ombrix::testing
