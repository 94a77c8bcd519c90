// Pipe: a locked list of pending items from which a consumer takes everything
// pending in one batch. An empty item (std::monostate) is the stop marker.
#pragma once

#include <any>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

namespace ombrix {

// A pending item: the stop marker, a function to run, or any other value
// (which a loop skips with a warning).
using PipeItem = std::variant<std::monostate, std::function<void()>, std::any>;

class Pipe {
 public:
  // Appends msg, then wakes one waiter.
  void Add(PipeItem msg);

  // Waits until the list is not empty, then moves every item before the first
  // stop marker to the end of retList and empties the list (items behind the
  // marker are discarded). Returns whether a stop marker was met.
  bool Pick(std::vector<PipeItem>& retList);

  // Empties the list, keeping its storage. Takes no lock: Pick calls it with
  // the lock held.
  void Reset() { list_.clear(); }

 private:
  std::mutex listGuard_;
  std::condition_variable listCond_;
  std::vector<PipeItem> list_;
};

}  // namespace ombrix
