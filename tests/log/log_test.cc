/*
 * Checks the package-level log wrappers. SetLog installs the logger that mLog returns, and Debug,
 * Info, Warning and Error format their arguments and forward them with the caller's file and line.
 * The level is tested before any formatting, and with no logger installed the wrappers do nothing.
 * seen() flattens the captured lines to "<level> <text>" for comparison.
 */
#include "ombrix/log/log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace ombrix::log {
namespace {

// The captured lines as "<level> <message>".
std::vector<std::string> seen() {
  std::vector<std::string> out;
  for (const auto& l : ombrix::testing::CapturedLines()) out.push_back(std::to_string(l.level) + " " + l.text);
  return out;
}

std::shared_ptr<logs::OrvLogger> RecordingLogger() { return ombrix::testing::InstallLogCapture(); }

TEST(MLog, WrappersWriteThroughTheInstalledLoggerWithTheCallersSite) {
  auto lg = RecordingLogger();
  lg->EnableFuncCallDepth(true);
  SetLog(lg);
  ASSERT_EQ(mLog(), lg.get());
  // line is read on the same source line as the Debug call, so the expected sites for the next
  // calls are line + 1 to line + 3.
  const int line = __LINE__; Debug("session {} closed", 7);
  // Called with no arguments, so "{}" stays literal in the output.
  Info("plain {} text");
  Warning("w {}", "x");
  Error("e");
  const std::string at = "[log_test.cc:" + std::to_string(line);
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "7 [D] " + at + "]  session 7 closed",
                        "6 [I] " + std::string("[log_test.cc:") + std::to_string(line + 1) + "]  plain {} text",
                        "4 [W] " + std::string("[log_test.cc:") + std::to_string(line + 2) + "]  w x",
                        "3 [E] " + std::string("[log_test.cc:") + std::to_string(line + 3) + "]  e",
                    }));
}

TEST(MLog, LevelIsCheckedBeforeFormatting) {
  auto lg = RecordingLogger();
  // Only levels 4 and 3 pass. Without EnableFuncCallDepth no site appears, which gives "[W]  w".
  lg->SetLevel(logs::LevelWarning);
  SetLog(lg);
  Debug("d {}", 1);
  Info("i");
  Warning("w");
  Error("e {}", 2);
  EXPECT_EQ(seen(), (std::vector<std::string>{"4 [W]  w", "3 [E]  e 2"}));
}

// This suite never names the console adapter's code: the kind must still be
// present, registered by the registry itself rather than by a static object.
TEST(MLog, BuiltInConsoleIsThereWithoutBeingReferenced) {
  auto lg = logs::NewLogger();
  // A false Error means success: removing and re-adding "console" both work on a fresh logger.
  EXPECT_FALSE(lg->DelLogger("console"));
  EXPECT_FALSE(lg->SetLogger("console", R"({"level": 3})"));
}

TEST(MLog, NothingHappensWithoutALogger) {
  SetLog(nullptr);
  EXPECT_EQ(mLog(), nullptr);
  // These calls must return without touching any logger.
  Debug("nobody {}", 1);
  Error("nobody");
}

}  // namespace
}  // namespace ombrix::log
