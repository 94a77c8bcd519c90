// EventQueue: the framework's main loop. A loop task runs posted functions one
// after another, in posting order; a failure raised by one can be caught and
// reported while the loop goes on.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ombrix/core/pipe.h"

namespace ombrix {

class EventQueue;

// Told of each failure the queue caught, on the loop task.
using CapturePanicNotifyFunc = std::function<void(std::exception_ptr raw, EventQueue& queue)>;

class EventQueue {
 public:
  virtual ~EventQueue() = default;
  // Whether failures raised by posted functions are caught (off by default).
  virtual void EnableCapturePanic(bool v) = 0;
  // Queues callback; an empty callback is ignored.
  virtual void Post(std::function<void()> callback) = 0;
  // Starts one more loop task and returns at once.
  virtual EventQueue& StartLoop() = 0;
  // Queues the stop marker, which ends one loop task; does not wait.
  virtual EventQueue& StopLoop() = 0;
  // Blocks until every started loop task has ended.
  virtual void Wait() = 0;
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

// The event queue over a Pipe. Made only through NewEventQueue: each loop task
// holds a reference to its queue, so a queue lives while a loop runs.
class eventQueue final : public EventQueue, public std::enable_shared_from_this<eventQueue> {
 public:
  void EnableCapturePanic(bool v) override { capturePanic_ = v; }
  // Replaces the failure report; set it before the loop starts.
  void SetCapturePanicNotify(CapturePanicNotifyFunc callback);
  void Post(std::function<void()> callback) override;
  EventQueue& StartLoop() override;
  EventQueue& StopLoop() override;
  void Wait() override;

  // The pipe's operations.
  void Add(PipeItem msg) { pipe_.Add(std::move(msg)); }
  bool Pick(std::vector<PipeItem>& retList) { return pipe_.Pick(retList); }
  void Reset() { pipe_.Reset(); }

 private:
  friend std::shared_ptr<eventQueue> NewEventQueue();
  eventQueue();
  void loop();
  void protectedCall(const std::function<void()>& callback);

  Pipe pipe_;
  std::mutex endGuard_;
  std::condition_variable endCond_;
  int running_ = 0;  // loop tasks started and not yet ended
  bool capturePanic_ = false;
  CapturePanicNotifyFunc onPanic_;
};

// A new queue: capture off, the default failure report installed, no loop yet.
std::shared_ptr<eventQueue> NewEventQueue();

// The default failure report: "<date time>: <value> \n<stack>\n" on standard
// output, then the stack trace on standard error.
void DefaultCapturePanicReport(std::exception_ptr raw, EventQueue& queue);

// The default text form of a caught failure: what() of a std::exception, the
// text of a thrown string, otherwise "unknown exception".
std::string PanicText(std::exception_ptr raw);

}  // namespace ombrix
