/*
 * Runs posted callbacks in order on a detached worker thread and reports exceptions they throw.
 * StartLoop counts the loop in running_ under endGuard_ and starts a thread that holds a
 * shared_ptr to the queue, so the queue must be created through NewEventQueue. StopLoop posts a
 * std::monostate marker; Pick then returns true, and the loop ends after running the callbacks
 * queued before it. Wait blocks until running_ is back to zero. Exceptions are caught and passed
 * to onPanic_ only while capturePanic_ is set.
 */
#include "ombrix/core/event_queue.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "ombrix/log/log.h"

namespace ombrix {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, or null; on any failure the raw name is kept.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string s = status == 0 && out != nullptr ? out : name;
  std::free(out);
  return s;
}

// A trace of the calling thread's stack, one frame per line.
std::string stackTrace() {
  void* frames[64];
  // At most 64 frames are kept; deeper stacks are cut off.
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : "??";
    out += '\n';
  }
  std::free(symbols);
  return out;
}

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    // An error or a zero-byte write ends the attempt and leaves the rest unwritten.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

// Turns any thrown value into text, including the non-std::exception types a callback might throw.
std::string PanicText(std::exception_ptr raw) {
  try {
    std::rethrow_exception(raw);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

void DefaultCapturePanicReport(std::exception_ptr raw, EventQueue&) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  // The trace is taken inside the report, after unwinding, so it shows where the exception was
  // caught, not where it was thrown.
  std::string trace = stackTrace();
  writeAll(STDOUT_FILENO, std::string(date) + ": " + PanicText(raw) + " \n" + trace + "\n");
  writeAll(STDERR_FILENO, trace);
}

std::shared_ptr<eventQueue> NewEventQueue() {
  return std::shared_ptr<eventQueue>(new eventQueue());
}

eventQueue::eventQueue() : onPanic_(DefaultCapturePanicReport) {}

void eventQueue::SetCapturePanicNotify(CapturePanicNotifyFunc callback) {
  // An empty callback leaves the current handler in place, so onPanic_ is never empty.
  if (callback) onPanic_ = std::move(callback);
}

void eventQueue::Post(std::function<void()> callback) {
  // An empty function would read as the stop marker; it is ignored instead.
  if (callback) pipe_.Add(std::move(callback));
}

EventQueue& eventQueue::StartLoop() {
  {
    std::lock_guard lock(endGuard_);
    ++running_;
  }
  // The loop holds the queue alive until it ends.
  std::thread([self = shared_from_this()] { self->loop(); }).detach();
  return *this;
}

EventQueue& eventQueue::StopLoop() {
  pipe_.Add(std::monostate{});
  return *this;
}

void eventQueue::Wait() {
  std::unique_lock lock(endGuard_);
  // The predicate handles spurious wakeups, and Wait returns at once when no loop is running.
  endCond_.wait(lock, [this] { return running_ == 0; });
}

void eventQueue::loop() {
  std::vector<PipeItem> batch;
  bool exit = false;
  while (!exit) {
    batch.clear();
    exit = pipe_.Pick(batch);
    for (auto& item : batch) {
      if (auto* fn = std::get_if<std::function<void()>>(&item)) {
        protectedCall(*fn);
      } else {
        const auto& other = std::get<std::any>(item);
        // Only callbacks run; any other payload is logged by its type name and dropped.
        log::Warning("unexpected type {}", demangle(other.type().name()));
      }
    }
  }
  // The batch is cleared before the count drops, so the callbacks' captures are gone by the time
  // Wait returns.
  batch.clear();
  std::lock_guard lock(endGuard_);
  --running_;
  endCond_.notify_all();
}

void eventQueue::protectedCall(const std::function<void()>& callback) {
  if (!capturePanic_) {
    // With capture off, an exception escapes the detached thread and std::terminate ends the
    // process.
    callback();
    return;
  }
  try {
    callback();
  } catch (...) {
    onPanic_(std::current_exception(), *this);
  }
}

}  // namespace ombrix
