// Test adapters for the logger suites. RegisterTestKinds() adds, once per process:
//   "capture", "capture2": record every message, flush and destroy;
//   "failing":             records, then fails every WriteMsg with "sink down";
//   "badinit":             fails Init with "bad config";
//   "fdconsole":           a console adapter writing to ConsoleFd().
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrix/logs/logger.h"

namespace ombrix::logs::test {

struct Delivered {
  TimePoint when;
  std::string msg;
  int level;
};

// What one adapter instance saw.
class CaptureLog {
 public:
  void add(TimePoint when, std::string_view msg, int level);
  std::vector<Delivered> Messages() const;
  std::vector<std::string> Texts() const;
  std::size_t Count() const;

  std::string config;
  std::atomic<int> flushes{0};
  std::atomic<int> destroys{0};

 private:
  mutable std::mutex mu_;
  std::vector<Delivered> seen_;
};

void RegisterTestKinds();

// The record of the adapter of this kind made most recently (nullptr if none).
std::shared_ptr<CaptureLog> LastMade(const std::string& kind);

// The descriptor the "fdconsole" kind writes to.
void SetConsoleFd(int fd);

// A logger whose only adapter is a fresh "capture"; returns its record too.
std::shared_ptr<OrvLogger> CaptureLogger(std::shared_ptr<CaptureLog>* rec);

}  // namespace ombrix::logs::test
