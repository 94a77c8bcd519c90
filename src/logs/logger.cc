#include "ombrix/logs/logger.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "logs/quote.h"
#include "logs/registry.h"
#include "ombrix/logs/log_writer.h"

namespace ombrix::logs {

const std::array<std::string_view, 8> levelPrefix = {"[M]", "[A]", "[C]", "[E]",
                                                     "[W]", "[N]", "[I]", "[D]"};
const std::array<std::string_view, 8> levelNames = {"emergency", "alert",  "critical", "error",
                                                    "warning",   "notice", "info",     "debug"};

namespace {

// Text that came through Write: no level prefix, delivered as level 0.
constexpr int kLevelNoPrefix = -1;
constexpr std::int64_t kDefaultChanLen = 1000;
// The depth that names the caller of the level method: the only frame we know.
constexpr int kCallerDepth = 2;

struct nameLogger {
  std::unique_ptr<Logger> logger;
  std::string name;
};

// One queued message; records are recycled, so their strings keep their storage.
struct logMsg {
  int level = 0;
  std::string msg;
  TimePoint when;
};

// Problems that have no caller to return to go to standard error, one write per line.
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string_view baseName(const char* path) {
  if (path == nullptr) return "???";
  std::string_view p(path);
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

struct OrvLogger::Impl {
  // The adapter list and init. Changes (SetLogger, DelLogger, Async, Reset,
  // Close) hold it exclusively; delivery holds it shared, so adapters may write
  // from several threads at once but are never destroyed while writing.
  std::shared_mutex lock;
  std::vector<nameLogger> outputs;
  bool init = false;
  // Set when a message needs no console re-installation: init is set or the
  // list holds "console". Lets the default state skip the lock per message.
  std::atomic<bool> consoleReady{false};

  std::string prefix;
  std::atomic<std::int64_t> msgChanLen{kDefaultChanLen};
  std::atomic<bool> asynchronous{false};

  // Asynchronous delivery: a bounded queue, one signal slot ("flush" or
  // "close") and one worker thread.
  enum class Signal { None, Flush, Close };
  std::mutex qmu;
  std::condition_variable work;  // the worker: a message or a signal is waiting
  std::condition_variable room;  // producers and signallers: queue space or a free slot
  std::condition_variable done;  // signallers: a signal was handled
  std::deque<std::unique_ptr<logMsg>> queue;
  std::vector<std::unique_ptr<logMsg>> pool;  // free records
  std::size_t capacity = 0;
  Signal signal = Signal::None;
  std::uint64_t signalsSent = 0;
  std::uint64_t signalsHandled = 0;
  bool stopped = false;  // the worker took "close": logging threads deliver themselves
  std::thread worker;
  std::once_flag joined;

  // The lock is held exclusively by the caller of these three.
  void refreshConsoleReady() {
    const bool present = std::any_of(outputs.begin(), outputs.end(),
                                     [](const nameLogger& e) { return e.name == "console"; });
    consoleReady.store(init || present, std::memory_order_release);
  }

  ombrix::Error setLogger(const std::string& name, std::string_view config) {
    for (const nameLogger& e : outputs) {
      if (e.name == name) {
        return ombrix::Error("logs: duplicate adaptername " + quote(name) +
                             " (you have set this logger before)");
      }
    }
    const newLoggerFunc make = findAdapter(name);
    std::unique_ptr<Logger> adapter = make ? make() : nullptr;
    if (adapter == nullptr) {
      return ombrix::Error("logs: unknown adaptername " + quote(name) + " (forgotten Register?)");
    }
    if (auto err = adapter->Init(config)) {
      writeStderr("logs.OrvLogger.SetLogger: " + err.Text() + "\n");
      return err;
    }
    outputs.push_back({std::move(adapter), name});
    return {};
  }

  void destroyAllLocked() {
    for (nameLogger& e : outputs) e.logger->Destroy();
    outputs.clear();
    refreshConsoleReady();
  }

  // Step 1 of every message in the default state: put the console back when
  // it was removed before any SetLogger.
  void ensureConsole() {
    std::unique_lock<std::shared_mutex> lk(lock);
    if (!init) (void)setLogger("console", "{}");
    refreshConsoleReady();
  }

  void writeToLoggers(TimePoint when, std::string_view msg, int level) {
    std::shared_lock<std::shared_mutex> lk(lock);
    for (nameLogger& e : outputs) {
      if (auto err = e.logger->WriteMsg(when, msg, level)) {
        writeStderr(fmt::format("unable to WriteMsg to adapter:{},error:{}\n", e.name, err.Text()));
      }
    }
  }

  void flushAdapters() {
    std::shared_lock<std::shared_mutex> lk(lock);
    for (nameLogger& e : outputs) e.logger->Flush();
  }

  void destroyAll() {
    std::unique_lock<std::shared_mutex> lk(lock);
    destroyAllLocked();
  }

  void enqueue(int level, std::string_view msg, TimePoint when) {
    std::unique_lock<std::mutex> lk(qmu);
    room.wait(lk, [&] { return queue.size() < capacity || stopped; });
    if (stopped) {
      lk.unlock();
      writeToLoggers(when, msg, level);
      return;
    }
    std::unique_ptr<logMsg> rec;
    if (pool.empty()) {
      rec = std::make_unique<logMsg>();
    } else {
      rec = std::move(pool.back());
      pool.pop_back();
    }
    rec->level = level;
    rec->msg.assign(msg);
    rec->when = when;
    queue.push_back(std::move(rec));
    lk.unlock();
    work.notify_one();
  }

  // Hands a signal to the worker and waits until it is handled. False when
  // the worker has already stopped (after Close).
  bool sendSignal(Signal s) {
    std::unique_lock<std::mutex> lk(qmu);
    room.wait(lk, [&] { return signal == Signal::None || stopped; });
    if (stopped) return false;
    signal = s;
    const std::uint64_t ticket = ++signalsSent;
    work.notify_one();
    done.wait(lk, [&] { return signalsHandled >= ticket; });
    return true;
  }

  // The worker: delivers queued messages in order, in batches, and handles
  // signals once the queue is empty, so a signal follows every message queued
  // before it.
  void run() {
    std::vector<std::unique_ptr<logMsg>> batch;
    std::unique_lock<std::mutex> lk(qmu);
    for (;;) {
      work.wait(lk, [&] { return !queue.empty() || signal != Signal::None; });
      if (!queue.empty()) {
        batch.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
        queue.clear();
        lk.unlock();
        room.notify_all();
        for (const auto& m : batch) writeToLoggers(m->when, m->msg, m->level);
        lk.lock();
        for (auto& m : batch) pool.push_back(std::move(m));
        batch.clear();
        continue;
      }
      const Signal s = signal;
      // From "close" on, logging threads deliver their messages themselves
      // rather than queue them for a worker that is ending.
      if (s == Signal::Close) stopped = true;
      lk.unlock();
      room.notify_all();
      flushAdapters();
      if (s == Signal::Close) destroyAll();
      lk.lock();
      signal = Signal::None;
      ++signalsHandled;
      done.notify_all();
      room.notify_all();
      if (s == Signal::Close) return;
    }
  }

  void joinWorker() {
    std::call_once(joined, [&] {
      if (worker.joinable()) worker.join();
    });
  }
};

OrvLogger::OrvLogger() : impl_(std::make_unique<Impl>()) {}

OrvLogger::~OrvLogger() {
  Close();
  impl_->joinWorker();
}

std::shared_ptr<OrvLogger> NewLogger(std::int64_t channelLen) {
  std::shared_ptr<OrvLogger> lg(new OrvLogger());
  OrvLogger::Impl& d = *lg->impl_;
  if (channelLen >= 1) d.msgChanLen.store(channelLen, std::memory_order_relaxed);
  std::unique_lock<std::shared_mutex> lk(d.lock);
  (void)d.setLogger("console", "{}");  // no console kind: start with an empty list
  d.refreshConsoleReady();
  return lg;
}

ombrix::Error OrvLogger::SetLogger(const std::string& adapterName, std::string_view config) {
  Impl& d = *impl_;
  std::unique_lock<std::shared_mutex> lk(d.lock);
  if (!d.init) {
    d.outputs.clear();  // the default console goes, without Destroy
    d.init = true;
  }
  auto err = d.setLogger(adapterName, config);
  d.refreshConsoleReady();
  return err;
}

ombrix::Error OrvLogger::DelLogger(const std::string& adapterName) {
  Impl& d = *impl_;
  std::unique_lock<std::shared_mutex> lk(d.lock);
  auto it = std::find_if(d.outputs.begin(), d.outputs.end(),
                         [&](const nameLogger& e) { return e.name == adapterName; });
  if (it == d.outputs.end()) {
    return ombrix::Error("logs: unknown adaptername " + quote(adapterName) + " (forgotten Register?)");
  }
  it->logger->Destroy();
  d.outputs.erase(it);
  d.refreshConsoleReady();
  return {};
}

OrvLogger& OrvLogger::Async(std::int64_t msgLen) {
  Impl& d = *impl_;
  std::unique_lock<std::shared_mutex> lk(d.lock);
  if (d.asynchronous.load(std::memory_order_relaxed)) return *this;
  if (msgLen >= 1) d.msgChanLen.store(msgLen, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> q(d.qmu);
    d.capacity = static_cast<std::size_t>(d.msgChanLen.load(std::memory_order_relaxed));
    d.pool.clear();
  }
  d.worker = std::thread([&d] { d.run(); });
  d.asynchronous.store(true, std::memory_order_release);
  return *this;
}

std::int64_t OrvLogger::MsgChanLen() const { return impl_->msgChanLen.load(std::memory_order_relaxed); }

void OrvLogger::SetPrefix(std::string p) { impl_->prefix = std::move(p); }

int OrvLogger::beginMsg(fmt::memory_buffer& buf, int level, CallSite loc) {
  Impl& d = *impl_;
  if (!d.consoleReady.load(std::memory_order_acquire)) d.ensureConsole();
  if (level == kLevelNoPrefix) {
    level = LevelEmergency;
  } else {
    level = std::clamp(level, static_cast<int>(LevelEmergency), static_cast<int>(LevelDebug));
    const std::string_view p = levelPrefix[static_cast<std::size_t>(level)];
    buf.append(p.data(), p.data() + p.size());
    buf.push_back(' ');
  }
  if (callSite_.load(std::memory_order_relaxed)) {
    const bool known = callDepth_.load(std::memory_order_relaxed) == kCallerDepth;
    fmt::format_to(std::back_inserter(buf), "[{}:{}] ", known ? baseName(loc.file) : "???",
                   known ? loc.line : 0u);
  }
  buf.append(d.prefix.data(), d.prefix.data() + d.prefix.size());
  buf.push_back(' ');
  return level;
}

void OrvLogger::deliver(int level, std::string_view msg) {
  Impl& d = *impl_;
  const TimePoint when = std::chrono::system_clock::now();
  if (d.asynchronous.load(std::memory_order_acquire)) {
    d.enqueue(level, msg, when);
  } else {
    d.writeToLoggers(when, msg, level);
  }
}

void OrvLogger::writeMsg(int level, std::string_view text, CallSite loc) {
  fmt::memory_buffer buf;
  level = beginMsg(buf, level, loc);
  buf.append(text.data(), text.data() + text.size());
  deliver(level, std::string_view(buf.data(), buf.size()));
}

std::size_t OrvLogger::Write(std::string_view p, CallSite loc) {
  if (p.empty()) return 0;
  if (p.back() == '\n') p.remove_suffix(1);
  writeMsg(kLevelNoPrefix, p, loc);
  return p.size();
}

void OrvLogger::Flush() {
  Impl& d = *impl_;
  if (d.asynchronous.load(std::memory_order_acquire) && d.sendSignal(Impl::Signal::Flush)) return;
  d.flushAdapters();
}

void OrvLogger::Close() {
  Impl& d = *impl_;
  if (d.asynchronous.load(std::memory_order_acquire) && d.sendSignal(Impl::Signal::Close)) {
    d.joinWorker();
    return;
  }
  d.flushAdapters();
  d.destroyAll();
}

void OrvLogger::Reset() {
  Flush();
  impl_->destroyAll();
}

}  // namespace ombrix::logs
