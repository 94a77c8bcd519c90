#include "ombrix/core/pipe.h"

#include <utility>

namespace ombrix {

void Pipe::Add(PipeItem msg) {
  {
    std::lock_guard lock(listGuard_);
    list_.push_back(std::move(msg));
  }
  listCond_.notify_one();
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
