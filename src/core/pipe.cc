#include "ombrix/core/pipe.h"

#include <utility>

namespace ombrix {

void Pipe::Add(PipeItem msg) {
  bool wasEmpty;
  {
    std::lock_guard lock(listGuard_);
    wasEmpty = list_.empty();
    list_.push_back(std::move(msg));
  }
  // A consumer waits only while the list is empty, and the one it wakes takes
  // everything pending, so only the first item of a batch needs a signal.
  if (wasEmpty) listCond_.notify_one();
}

bool Pipe::Pick(std::vector<PipeItem>& retList) {
  std::unique_lock lock(listGuard_);
  listCond_.wait(lock, [this] { return !list_.empty(); });
  bool exit = false;
  for (auto& item : list_) {
    if (std::holds_alternative<std::monostate>(item)) {
      exit = true;
      break;
    }
    retList.push_back(std::move(item));
  }
  Reset();
  return exit;
}

}  // namespace ombrix
