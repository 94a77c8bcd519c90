// EventQueue: the framework's main loop. A loop task runs posted functions one
// after another, in posting order; a failure raised by one can be caught and
// reported while the loop goes on.
#pragma once

#include <exception>
#include <functional>
#include <memory>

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

}  // namespace ombrix
