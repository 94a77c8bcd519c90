/*
 * Implements the test adapter kinds declared in capture_support.h. Each CaptureAdapter makes a
 * fresh CaptureLog on construction and files it in a process-wide map under its kind, replacing
 * the earlier entry, so LastMade yields the newest adapter's record. The adapter forwards Init,
 * WriteMsg, Flush and Destroy into that record and returns its preset errors. RegisterTestKinds
 * registers the factories once, and CaptureLogger combines registration, a new logger and one
 * "capture" adapter.
 */
#include "capture_support.h"

#include <map>

#include <unistd.h>

#include "ombrix/logs/console.h"

namespace ombrix::logs::test {
namespace {

std::mutex made_mu;
// The map is a function-local static, so it is built on first use whatever the static
// initialisation order; made_mu guards it.
std::map<std::string, std::shared_ptr<CaptureLog>>& made() {
  static std::map<std::string, std::shared_ptr<CaptureLog>> m;
  return m;
}

// Read only when an "fdconsole" adapter is built, so SetConsoleFd affects adapters made after it.
std::atomic<int> console_fd{STDOUT_FILENO};

class CaptureAdapter : public Logger {
 public:
  CaptureAdapter(std::string kind, ombrix::Error writeErr, ombrix::Error initErr)
      : log_(std::make_shared<CaptureLog>()), writeErr_(std::move(writeErr)), initErr_(std::move(initErr)) {
    std::lock_guard<std::mutex> lock(made_mu);
    made()[kind] = log_;
  }
  void Destroy() override { ++log_->destroys; }
  void Flush() override { ++log_->flushes; }
  ombrix::Error Init(std::string_view config) override {
    log_->config = std::string(config);
    // The config is stored before the preset error is returned, so "badinit" still records what it
    // was given.
    return initErr_;
  }
  ombrix::Error WriteMsg(TimePoint when, std::string_view msg, int level) override {
    log_->add(when, msg, level);
    // Records first, then returns the preset error, so "failing" both keeps the message and
    // reports "sink down".
    return writeErr_;
  }

 private:
  std::shared_ptr<CaptureLog> log_;
  ombrix::Error writeErr_;
  ombrix::Error initErr_;
};

}  // namespace

void CaptureLog::add(TimePoint when, std::string_view msg, int level) {
  std::lock_guard<std::mutex> lock(mu_);
  seen_.push_back({when, std::string(msg), level});
}

std::vector<Delivered> CaptureLog::Messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::vector<std::string> CaptureLog::Texts() const {
  std::vector<std::string> out;
  for (const auto& d : Messages()) out.push_back(d.msg);
  return out;
}

std::size_t CaptureLog::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_.size();
}

void RegisterTestKinds() {
  // A static initialiser runs once even with concurrent callers, so repeated calls never register
  // a kind twice.
  static const bool once = [] {
    for (const char* kind : {"capture", "capture2"}) {
      Register(kind, [kind] { return std::make_unique<CaptureAdapter>(kind, ombrix::Error(), ombrix::Error()); });
    }
    Register("failing", [] {
      return std::make_unique<CaptureAdapter>("failing", ombrix::Error("sink down"), ombrix::Error());
    });
    Register("badinit", [] {
      return std::make_unique<CaptureAdapter>("badinit", ombrix::Error(), ombrix::Error("bad config"));
    });
    Register("fdconsole", [] { return std::make_unique<consoleWriter>(console_fd.load()); });
    return true;
  }();
  (void)once;
}

std::shared_ptr<CaptureLog> LastMade(const std::string& kind) {
  std::lock_guard<std::mutex> lock(made_mu);
  auto it = made().find(kind);
  return it == made().end() ? nullptr : it->second;
}

void SetConsoleFd(int fd) { console_fd.store(fd); }

std::shared_ptr<OrvLogger> CaptureLogger(std::shared_ptr<CaptureLog>* rec) {
  RegisterTestKinds();
  auto lg = NewLogger();
  auto err = lg->SetLogger("capture");
  // On failure rec is left untouched; on success LastMade gives the record of the adapter
  // SetLogger just built.
  if (err) return nullptr;
  *rec = LastMade("capture");
  return lg;
}

}  // namespace ombrix::logs::test
