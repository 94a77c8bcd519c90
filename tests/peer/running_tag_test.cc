#include "ombrix/peer/running_tag.h"

#include <gtest/gtest.h>

namespace ombrix::peer {
namespace {

TEST(CoreRunningTag, RunningFlagFollowsSetRunning) {
  CoreRunningTag tag;
  EXPECT_FALSE(tag.IsRunning());
  tag.SetRunning(true);
  EXPECT_TRUE(tag.IsRunning());
  tag.SetRunning(false);
  EXPECT_FALSE(tag.IsRunning());
}

TEST(CoreRunningTag, EndStoppingWithoutStartStoppingDoesNothing) {
  CoreRunningTag tag;
  tag.EndStopping();
  tag.EndStopping();
  EXPECT_FALSE(tag.IsStopping());
  tag.WaitStopFinished();  // nothing to wait for: returns at once
  // The stray calls did not bank a credit against the next stop.
  tag.StartStopping();
  EXPECT_TRUE(tag.IsStopping());
  tag.EndStopping();
  EXPECT_FALSE(tag.IsStopping());
  tag.WaitStopFinished();
}

TEST(CoreCaptureIOPanic, OffInitiallyAndFollowsTheSetter) {
  CoreCaptureIOPanic c;
  EXPECT_FALSE(c.CaptureIOPanic());
  c.EnableCaptureIOPanic(true);
  EXPECT_TRUE(c.CaptureIOPanic());
  c.EnableCaptureIOPanic(false);
  EXPECT_FALSE(c.CaptureIOPanic());
}

}  // namespace
}  // namespace ombrix::peer
