#include "ombrix/peer/running_tag.h"

namespace ombrix::peer {

void CoreRunningTag::StartStopping() {
  {
    std::lock_guard lock(waitMu_);
    ++waitCount_;
  }
  stopping_.store(1);
}

void CoreRunningTag::EndStopping() {
  // Only the caller that takes the flag from 1 to 0 lowers the count, so two
  // racing EndStopping calls cannot lower it twice for one StartStopping.
  std::int64_t expected = 1;
  if (!stopping_.compare_exchange_strong(expected, 0)) return;
  std::lock_guard lock(waitMu_);
  if (--waitCount_ == 0) waitCv_.notify_all();
}

void CoreRunningTag::WaitStopFinished() {
  std::unique_lock lock(waitMu_);
  waitCv_.wait(lock, [this] { return waitCount_ == 0; });
}

}  // namespace ombrix::peer
