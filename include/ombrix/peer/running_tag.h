// CoreRunningTag: a peer's running and stopping state.
//
// `running` is raised by the peer's main task when its read or accept loop
// starts and lowered by Stop or when the loop ends; it is atomic so a loop may
// poll IsRunning while another task stops the peer. A stop in progress is
// counted so that WaitStopFinished can block until EndStopping:
//
//   tag.StartStopping();   // Stop(): ask the loop to end ...
//   tag.WaitStopFinished();  // ... and wait until it calls EndStopping()
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ombrix::peer {

class CoreRunningTag {
 public:
  bool IsRunning() const { return running_.load() != 0; }
  void SetRunning(bool v) { running_.store(v ? 1 : 0); }

  bool IsStopping() const { return stopping_.load() != 0; }

  // Counts one stop in progress, then marks the peer as stopping.
  void StartStopping();

  // Ends the stop in progress, if any; does nothing when none was started.
  void EndStopping();

  // Blocks until every started stop has ended.
  void WaitStopFinished();

 private:
  std::atomic<std::int64_t> running_{0};
  std::mutex waitMu_;  // guards waitCount_
  std::condition_variable waitCv_;
  std::int64_t waitCount_ = 0;
  std::atomic<std::int64_t> stopping_{0};
};

// CoreCaptureIOPanic: whether a failure raised while handling a packet is
// caught and logged instead of ending the I/O task (off initially).
class CoreCaptureIOPanic {
 public:
  void EnableCaptureIOPanic(bool v) { captureIOPanic_.store(v); }
  bool CaptureIOPanic() const { return captureIOPanic_.load(); }

 private:
  std::atomic<bool> captureIOPanic_{false};
};

}  // namespace ombrix::peer
