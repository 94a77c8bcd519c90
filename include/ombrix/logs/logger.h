// OrvLogger: the levelled logger. A logger composes each message once (level
// prefix, call site, prefix, text) and hands it, with its time and level, to an
// ordered list of output adapters made by name from a process-wide registry.
// Delivery is synchronous unless Async() turns on a bounded queue and worker.
//
//   auto lg = ombrix::logs::NewLogger();
//   lg->EnableFuncCallDepth(true);
//   lg->Debug("server connect {},{}", addr, ok);
//
// Text reaching an adapter, for a Debug call with the call site on:
//   "[D] [file.cc:42]  <prefix>message"  (the blank after the prefix is always
//   there, so an empty prefix leaves two blanks before the message).
//
// Threads. Any thread may call the level methods, Write, Flush and Reset at any
// time. Changing the adapter list (SetLogger, DelLogger, Reset) while other
// threads log is safe: delivery holds the list in shared mode and the changes
// take it exclusively, so an adapter is never destroyed while it is writing.
// Adapters therefore must not call back into SetLogger/DelLogger/Reset of the
// logger that feeds them. SetPrefix is a set-up step, made before other threads
// log; the other setters are atomic. Close is the last call: after it the logger
// delivers on the caller's thread to whatever list it then has (none once
// SetLogger has been used; the default console again otherwise).
//
// Call site. It is captured where the level method (or Write) is called, which
// is what the default depth 2 asks for. The frames above that are not looked
// up: any other depth names the unknown site "???" with line 0. Code that
// forwards messages passes its own caller's CallSite to writeMsg instead.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ombrix/base/error.h"
#include "ombrix/logs/format.h"

namespace ombrix::logs {

enum Level : int {
  LevelEmergency = 0,
  LevelAlert = 1,
  LevelCritical = 2,
  LevelError = 3,
  LevelWarning = 4,
  LevelNotice = 5,
  LevelInformational = 6,
  LevelDebug = 7,
};

// "[M]" ... "[D]" and "emergency" ... "debug", indexed by level.
extern const std::array<std::string_view, 8> levelPrefix;
extern const std::array<std::string_view, 8> levelNames;

using TimePoint = std::chrono::system_clock::time_point;

// An output adapter.
class Logger {
 public:
  virtual ~Logger() = default;
  // Releases what the adapter holds (a file, a socket).
  virtual void Destroy() = 0;
  // Pushes out anything buffered.
  virtual void Flush() = 0;
  // Configures the adapter from a JSON object; an error means it is not installed.
  virtual ombrix::Error Init(std::string_view config) = 0;
  // Delivers one composed message (no time header, no line end) of level 0..7.
  // May be called from several threads at once: the adapter serialises its output.
  virtual ombrix::Error WriteMsg(TimePoint when, std::string_view msg, int level) = 0;
};

using newLoggerFunc = std::function<std::unique_ptr<Logger>()>;

// Registers an adapter kind under name. A second registration of a name is a
// programming error (FatalError "logs: Register called twice for provider <name>").
// The built-in kinds are present before the first lookup, whatever the order of
// static initialisation.
void Register(const std::string& name, newLoggerFunc log);

class OrvLogger;

// A new logger with level 7 and the console adapter; a length of 1 or more
// becomes the asynchronous queue's capacity (default 1000).
std::shared_ptr<OrvLogger> NewLogger(std::int64_t channelLen = 0);

class OrvLogger {
 public:
  ~OrvLogger();  // closes the logger (delivers what is queued, destroys adapters)
  OrvLogger(const OrvLogger&) = delete;
  OrvLogger& operator=(const OrvLogger&) = delete;

  // Adapter list. The first SetLogger replaces the default console adapter
  // (which is dropped without Destroy), even when it then fails.
  ombrix::Error SetLogger(const std::string& adapterName, std::string_view config = "{}");
  ombrix::Error DelLogger(const std::string& adapterName);

  // Switches to asynchronous delivery: a queue of MsgChanLen() messages and one
  // worker thread. Once only; later calls change nothing. A full queue makes
  // the logging thread wait: nothing is dropped.
  OrvLogger& Async(std::int64_t msgLen = 0);
  std::int64_t MsgChanLen() const;

  void SetLevel(int l) { level_.store(l, std::memory_order_relaxed); }
  int GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetPrefix(std::string p);
  void SetLogFuncCallDepth(int d) { callDepth_.store(d, std::memory_order_relaxed); }
  int GetLogFuncCallDepth() const { return callDepth_.load(std::memory_order_relaxed); }
  void EnableFuncCallDepth(bool b) { callSite_.store(b, std::memory_order_relaxed); }

  // Whether a message of this level passes the logger's own level.
  bool Enabled(int level) const { return level <= level_.load(std::memory_order_relaxed); }

  // The level methods: with arguments, a compile-time checked fmt format; with
  // the text alone, the text unchanged. Below the logger's level they cost one
  // comparison: nothing is formatted.
#define OMBRIX_LOGS_LEVEL_METHOD(Name, L)                                            \
  void Name(TextAt t) {                                                              \
    if (Enabled(L)) writeMsg(L, t.text, t.loc);                                      \
  }                                                                                  \
  template <class A, class... R>                                                     \
  void Name(Format<A, R...> f, A&& a, R&&... r) {                                    \
    if (Enabled(L)) writeFormatted(L, f, std::forward<A>(a), std::forward<R>(r)...); \
  }
  OMBRIX_LOGS_LEVEL_METHOD(Emergency, LevelEmergency)
  OMBRIX_LOGS_LEVEL_METHOD(Alert, LevelAlert)
  OMBRIX_LOGS_LEVEL_METHOD(Critical, LevelCritical)
  OMBRIX_LOGS_LEVEL_METHOD(Error, LevelError)
  OMBRIX_LOGS_LEVEL_METHOD(Warning, LevelWarning)
  OMBRIX_LOGS_LEVEL_METHOD(Warn, LevelWarning)
  OMBRIX_LOGS_LEVEL_METHOD(Notice, LevelNotice)
  OMBRIX_LOGS_LEVEL_METHOD(Informational, LevelInformational)
  OMBRIX_LOGS_LEVEL_METHOD(Info, LevelInformational)
  OMBRIX_LOGS_LEVEL_METHOD(Debug, LevelDebug)
  OMBRIX_LOGS_LEVEL_METHOD(Trace, LevelDebug)
#undef OMBRIX_LOGS_LEVEL_METHOD

  // Composes and delivers a message already formatted by the caller, with the
  // caller's call site. For forwarding wrappers; the level (0..7, or -1 for
  // text without a level prefix delivered as level 0) is not checked again.
  void writeMsg(int level, std::string_view text, CallSite loc);
  // The same for a format and its arguments, formatted straight into the message.
  template <class... Args>
  void writeFormatted(int level, const FormatAt<Args...>& f, Args&&... args) {
    fmt::memory_buffer buf;
    level = beginMsg(buf, level, f.loc);
    fmt::vformat_to(std::back_inserter(buf), fmt::string_view(f.fmt), fmt::make_format_args(args...));
    deliver(level, std::string_view(buf.data(), buf.size()));
  }

  // The logger as a byte sink: one message per call, no level prefix, delivered
  // as level 0 whatever the logger's level; a trailing line feed is dropped.
  // Returns the bytes taken (the length less that line feed).
  std::size_t Write(std::string_view p, CallSite loc = CallSite::current());

  // Returns when every message logged before it is delivered and every adapter flushed.
  void Flush();
  // Delivers everything queued, flushes and destroys every adapter, ends the worker.
  void Close();
  // Flush, then destroys and removes every adapter; the logger stays usable.
  void Reset();

 private:
  friend std::shared_ptr<OrvLogger> NewLogger(std::int64_t);
  struct Impl;
  OrvLogger();

  // The level prefix, call site, prefix and blank that precede the text, put
  // into buf; returns the level the message is delivered at.
  int beginMsg(fmt::memory_buffer& buf, int level, CallSite loc);
  // Hands the composed message to the adapters, or to the queue.
  void deliver(int level, std::string_view msg);

  std::atomic<int> level_{LevelDebug};
  std::atomic<int> callDepth_{2};
  std::atomic<bool> callSite_{false};
  std::unique_ptr<Impl> impl_;
};

// The 24-byte local-time header "YYYY/MM/DD hh:mm:ss.mmm " of a log line, with
// the day of the month and the hour (used for rotation). Years outside 0..9999
// are clamped to that range so the header keeps its width.
struct TimeHeader {
  std::array<char, 24> bytes;
  int day;
  int hour;
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
};
TimeHeader formatTimeHeader(TimePoint when);

}  // namespace ombrix::logs
