/*
 * Tests the logger on one thread: the tag and level of each level method, how prefix, call site
 * and text are joined, level filtering and lazy formatting, and Write. It also covers installing
 * and removing adapters with their error texts, the default stdout console and when it returns,
 * and Reset, Flush and Close in synchronous and async modes. Most tests read back what a capture
 * adapter recorded; a few capture stdout or stderr.
 */
#include "ombrix/logs/logger.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_support.h"
#include "ombrix/base/fatal.h"

namespace ombrix::logs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::CaptureLog;
using test::CaptureLogger;
using test::LastMade;

// Counts how often it is formatted.
struct Counted {
  // The formatter below increments this, so a test can count how often the argument was turned
  // into text.
  int* formatted;
};

}  // namespace
}  // namespace ombrix::logs

template <>
struct fmt::formatter<ombrix::logs::Counted> : fmt::formatter<std::string_view> {
  auto format(const ombrix::logs::Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace ombrix::logs {
namespace {

using LevelCall = std::function<void(OrvLogger&)>;

// level is the number the adapter is handed, and text is what it records for the message abc.
struct MethodCase {
  const char* name;
  LevelCall call;
  int level;
  const char* text;
};

// Every level method with the text "abc", its level and the text adapters get.
std::vector<MethodCase> AllMethods() {
  // Warn and Warning, and Info and Informational, share level and tag; Trace delivers as Debug at
  // level 7. The two spaces after each tag stand for the empty prefix.
  return {
      {"Emergency", [](OrvLogger& l) { l.Emergency("abc"); }, 0, "[M]  abc"},
      {"Alert", [](OrvLogger& l) { l.Alert("abc"); }, 1, "[A]  abc"},
      {"Critical", [](OrvLogger& l) { l.Critical("abc"); }, 2, "[C]  abc"},
      {"Error", [](OrvLogger& l) { l.Error("abc"); }, 3, "[E]  abc"},
      {"Warning", [](OrvLogger& l) { l.Warning("abc"); }, 4, "[W]  abc"},
      {"Warn", [](OrvLogger& l) { l.Warn("abc"); }, 4, "[W]  abc"},
      {"Notice", [](OrvLogger& l) { l.Notice("abc"); }, 5, "[N]  abc"},
      {"Informational", [](OrvLogger& l) { l.Informational("abc"); }, 6, "[I]  abc"},
      {"Info", [](OrvLogger& l) { l.Info("abc"); }, 6, "[I]  abc"},
      {"Debug", [](OrvLogger& l) { l.Debug("abc"); }, 7, "[D]  abc"},
      {"Trace", [](OrvLogger& l) { l.Trace("abc"); }, 7, "[D]  abc"},
  };
}

TEST(Logger, EachLevelMethodDeliversItsPrefixAndLevel) {
  for (const auto& c : AllMethods()) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CaptureLog> rec;
    auto lg = CaptureLogger(&rec);
    c.call(*lg);
    auto got = rec->Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, c.text);
    EXPECT_EQ(got[0].level, c.level);
  }
}

TEST(Logger, ComposesPrefixCallSiteAndText) {
  struct Case {
    const char* prefix;
    bool callSite;
    int depth;
    std::string want;  // "@" stands for the line of the call
  };
  const std::vector<Case> cases = {
      {"", false, 2, "[D]  abc"},
      {"P", false, 2, "[D] P abc"},
      {"", true, 2, "[D] [logger_test.cc:@]  abc"},
      {"P", true, 2, "[D] [logger_test.cc:@] P abc"},
      {"", true, 3, "[D] [???:0]  abc"},
      {"", true, 0, "[D] [???:0]  abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::shared_ptr<CaptureLog> rec;
    auto lg = CaptureLogger(&rec);
    lg->SetPrefix(c.prefix);
    lg->EnableFuncCallDepth(c.callSite);
    lg->SetLogFuncCallDepth(c.depth);
    // The line is taken on the same line as the call, so __LINE__ equals the reported line.
    const int line = __LINE__; lg->Debug("abc");
    std::string want = c.want;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, std::to_string(line));
    EXPECT_THAT(rec->Texts(), ElementsAre(want));
  }
}

// With arguments the text is a format string, and {:?} quotes the string. Without arguments it
// passes through as it is, so braces and % stay literal.
TEST(Logger, FormatsArgumentsButUsesPlainTextUnchanged) {
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  lg->Info("x {} {} {:?}", 1, std::string("y"), std::string("q"));
  lg->Debug("100%");
  lg->Debug("{} %d {:}");
  lg->Error(std::string("from a string {}"));
  EXPECT_THAT(rec->Texts(), ElementsAre("[I]  x 1 y \"q\"", "[D]  100%", "[D]  {} %d {:}",
                                        "[E]  from a string {}"));
}

TEST(Logger, LevelFiltersMethodsButNotWrite) {
  // -1 filters every method and 7 lets all through; 0 still admits Emergency.
  for (int level : {-1, 0, 3, 6, 7}) {
    SCOPED_TRACE(level);
    std::shared_ptr<CaptureLog> rec;
    auto lg = CaptureLogger(&rec);
    lg->SetLevel(level);
    EXPECT_EQ(lg->GetLevel(), level);
    std::vector<std::string> want;
    for (const auto& c : AllMethods()) {
      c.call(*lg);
      // A method delivers when its level is at most the set level.
      if (c.level <= level) want.push_back(c.text);
    }
    lg->Write("raw\n");
    // Write ignores the level, drops the trailing newline and carries no tag, so only the space
    // before the empty prefix remains.
    want.push_back(" raw");
    EXPECT_EQ(rec->Texts(), want);
  }
}

// Arguments are formatted only when the level passes: at LevelError, Debug and Warning leave the
// counter at 0, and Error raises it to 1.
TEST(Logger, FilteredCallDoesNotFormatItsArguments) {
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  lg->SetLevel(LevelError);
  int formatted = 0;
  const Counted arg{&formatted};
  lg->Debug("{}", arg);
  lg->Warning("{} {}", arg, 1);
  EXPECT_EQ(formatted, 0);
  lg->Error("{}", arg);
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(rec->Texts(), ElementsAre("[E]  counted"));
}

TEST(Logger, WriteDeliversLevelZeroWithoutPrefix) {
  struct Case {
    std::string in;
    std::size_t ret;
    std::vector<std::string> delivered;
  };
  // The return value excludes one trailing newline: \n\n returns 1 and delivers the inner newline.
  // Empty input delivers nothing, and a leading [D] is plain text, not a level.
  const std::vector<Case> cases = {
      {"abc\n", 3, {" abc"}},
      {"abc", 3, {" abc"}},
      {"", 0, {}},
      {"\n\n", 1, {" \n"}},
      {"[D] x\n", 5, {" [D] x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::shared_ptr<CaptureLog> rec;
    auto lg = CaptureLogger(&rec);
    EXPECT_EQ(lg->Write(c.in), c.ret);
    EXPECT_EQ(rec->Texts(), c.delivered);
    for (const auto& d : rec->Messages()) EXPECT_EQ(d.level, 0);
  }
}

// Write also gets the call site and the prefix, but no level tag, so the call site leads the text.
TEST(Logger, WriteCarriesPrefixAndCallSite) {
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  lg->SetPrefix("P");
  lg->EnableFuncCallDepth(true);
  const int line = __LINE__; lg->Write("abc\n");
  EXPECT_THAT(rec->Texts(), ElementsAre("[logger_test.cc:" + std::to_string(line) + "] P abc"));
}

TEST(Logger, SettersRoundTrip) {
  auto lg = NewLogger();
  // A fresh logger starts at level 7 with call depth 2.
  EXPECT_EQ(lg->GetLevel(), 7);
  EXPECT_EQ(lg->GetLogFuncCallDepth(), 2);
  lg->SetLogFuncCallDepth(4);
  EXPECT_EQ(lg->GetLogFuncCallDepth(), 4);
  EXPECT_TRUE(lg->Enabled(7));
  lg->SetLevel(2);
  EXPECT_TRUE(lg->Enabled(2));
  EXPECT_FALSE(lg->Enabled(3));
}

TEST(Logger, SetLoggerErrorsLeaveTheListUnchanged) {
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  ASSERT_FALSE(lg->SetLogger("capture2"));
  // This is the capture2 adapter just made, kept to check that it still receives after the errors.
  auto rec2 = LastMade("capture2");

  auto dup = lg->SetLogger("capture");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Text(), "logs: duplicate adaptername \"capture\" (you have set this logger before)");
  auto unknown = lg->SetLogger("nosuch");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.Text(), "logs: unknown adaptername \"nosuch\" (forgotten Register?)");
  // The tab and quotes in the name come back escaped inside the quotes.
  auto del = lg->DelLogger("nosuch\t\"x\"");
  ASSERT_TRUE(del);
  EXPECT_EQ(del.Text(), "logs: unknown adaptername \"nosuch\\t\\\"x\\\"\" (forgotten Register?)");
  // The pointer is the same as before the duplicate SetLogger, so that call made no second capture
  // adapter.
  EXPECT_EQ(rec, LastMade("capture"));  // the duplicate made no second adapter

  lg->Info("after");
  EXPECT_THAT(rec->Texts(), ElementsAre("[I]  after"));
  EXPECT_THAT(rec2->Texts(), ElementsAre("[I]  after"));

  // Deleting destroys the adapter at once, and later messages reach only capture2.
  ASSERT_FALSE(lg->DelLogger("capture"));
  EXPECT_EQ(rec->destroys, 1);
  lg->Info("later");
  EXPECT_EQ(rec->Count(), 1u);
  EXPECT_EQ(rec2->Count(), 2u);
  EXPECT_TRUE(lg->DelLogger("capture"));  // already gone
}

// The default console leaves when the first adapter is installed, so stdout captures nothing while
// capture counts the message.
TEST(Logger, FirstSetLoggerReplacesTheDefaultConsole) {
  test::RegisterTestKinds();
  auto lg = NewLogger();
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(lg->SetLogger("capture"));
  lg->Debug("only to capture");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(LastMade("capture")->Count(), 1u);
  // Removing every adapter leaves a logger that writes nowhere: no console comes back.
  ASSERT_FALSE(lg->DelLogger("capture"));
  ::testing::internal::CaptureStdout();
  lg->Debug("nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// The console goes even when the first SetLogger fails, leaving the logger with no adapter.
TEST(Logger, FailedFirstSetLoggerStillDropsTheConsole) {
  auto lg = NewLogger();
  ASSERT_TRUE(lg->SetLogger("nosuch"));
  ::testing::internal::CaptureStdout();
  lg->Debug("nowhere");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(Logger, FreshLoggerWritesEveryLevelToStandardOutput) {
  const auto methods = AllMethods();
  auto lg = NewLogger();
  ::testing::internal::CaptureStdout();
  for (const auto& c : methods) c.call(*lg);
  lg->Debug("ends in 50%");
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(out.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), methods.size() + 1);
  for (std::size_t i = 0; i < methods.size(); ++i) {
    const auto& c = methods[i];
    // levelPrefix is indexed by level number and gives the tag that the console colors.
    const std::string p = std::string(levelPrefix[c.level]);
    // The tag follows the m that closes a color escape and precedes the ANSI reset.
    EXPECT_NE(lines[i].find("m" + p + "\x1b[0m  abc"), std::string::npos) << lines[i];
    // Every line has the same length: the 24-character header plus the colored tag, two spaces and
    // abc, 43 bytes in all.
    EXPECT_EQ(lines[i].size(), 24 + 2 + 4 + 1 + 3 + 4 + 5u) << lines[i];
  }
  EXPECT_EQ(lines.back().substr(lines.back().size() - 13), "  ends in 50%");
}

// Deleting the default console succeeds, and the next message installs a fresh one; the first
// DelLogger afterwards succeeds and a second finds nothing.
TEST(Logger, RemovedDefaultConsoleComesBackWithTheNextMessage) {
  auto lg = NewLogger();
  ASSERT_FALSE(lg->DelLogger("console"));
  ::testing::internal::CaptureStdout();
  lg->Info("back");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[I]\x1b[0m  back\n"), std::string::npos) << out;
  ASSERT_FALSE(lg->DelLogger("console"));  // a fresh one was installed
  EXPECT_TRUE(lg->DelLogger("console"));
}

// Reset flushes each adapter before destroying it, and messages then go nowhere until SetLogger
// installs another. On a logger still in its default state, Reset lets the console return.
TEST(Logger, ResetDestroysAdaptersAndKeepsTheLoggerUsable) {
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  lg->Info("one");
  lg->Reset();
  EXPECT_EQ(rec->flushes, 1);
  EXPECT_EQ(rec->destroys, 1);
  lg->Info("to nobody");
  EXPECT_EQ(rec->Count(), 1u);
  ASSERT_FALSE(lg->SetLogger("capture"));
  lg->Info("two");
  EXPECT_THAT(LastMade("capture")->Texts(), ElementsAre("[I]  two"));

  // In the default state the console returns after a Reset.
  auto fresh = NewLogger();
  fresh->Reset();
  ::testing::internal::CaptureStdout();
  fresh->Info("console again");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("console again\n"), std::string::npos);
}

TEST(Logger, InitFailureReportsAndInstallsNothing) {
  struct Case {
    const char* kind;
    const char* config;
    std::string err;  // empty: only check that it failed
  };
  // Only badinit's text is fixed; the console is given a string level, broken JSON and an array,
  // and each must be refused.
  const std::vector<Case> cases = {
      {"badinit", "{}", "bad config"},
      {"console", "{\"level\": \"3\"}", ""},
      {"console", "{bad", ""},
      {"console", "[1,2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    std::shared_ptr<CaptureLog> rec;
    auto lg = CaptureLogger(&rec);
    ::testing::internal::CaptureStderr();
    auto err = lg->SetLogger(c.kind, c.config);
    const std::string errOut = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(err);
    if (!c.err.empty()) {
      EXPECT_EQ(err.Text(), c.err);
    }
    // The failure is also printed to stderr with the method name before it is returned.
    EXPECT_EQ(errOut, "logs.OrvLogger.SetLogger: " + err.Text() + "\n");
    // The delete fails, so nothing of that kind was installed, and the existing capture still
    // receives.
    EXPECT_TRUE(lg->DelLogger(c.kind));  // not installed
    lg->Info("still");
    EXPECT_THAT(rec->Texts(), ElementsAre("[I]  still"));
  }
}

// A write error is printed to stderr once per message, naming the adapter and its error, and
// delivery goes on to the other adapters.
TEST(Logger, FailingAdapterDoesNotStopTheOthers) {
  test::RegisterTestKinds();
  auto lg = NewLogger();
  ASSERT_FALSE(lg->SetLogger("failing"));
  ASSERT_FALSE(lg->SetLogger("capture"));
  auto failing = LastMade("failing");
  auto rec = LastMade("capture");
  ::testing::internal::CaptureStderr();
  lg->Info("a");
  lg->Info("b");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "unable to WriteMsg to adapter:failing,error:sink down\n"
            "unable to WriteMsg to adapter:failing,error:sink down\n");
  EXPECT_THAT(rec->Texts(), ElementsAre("[I]  a", "[I]  b"));
  EXPECT_EQ(failing->Count(), 2u);  // stays installed and is tried again
}

TEST(Logger, ConfigReachesTheAdapter) {
  test::RegisterTestKinds();
  auto lg = NewLogger();
  ASSERT_FALSE(lg->SetLogger("capture"));
  // Without a config argument the adapter receives {}; otherwise it receives the given text
  // unchanged.
  EXPECT_EQ(LastMade("capture")->config, "{}");
  ASSERT_FALSE(lg->SetLogger("capture2", "{\"x\":1}"));
  EXPECT_EQ(LastMade("capture2")->config, "{\"x\":1}");
}

// Registering a name already taken throws FatalError naming it, for a test kind and for the
// built-in console alike.
TEST(Logger, RegisteringANameTwiceIsFatal) {
  test::RegisterTestKinds();
  for (const char* name : {"capture", "console"}) {
    try {
      Register(name, [] { return std::unique_ptr<Logger>(); });
      FAIL() << "no fatal error for " << name;
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("logs: Register called twice for provider ") + name);
    }
  }
}

// Flush and Close each flush every adapter once, and Close also destroys it. Logging and a second
// Close then find an empty list, so the adapter is not destroyed twice.
TEST(Logger, SynchronousFlushAndCloseReachEveryAdapter) {
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  lg->Flush();
  EXPECT_EQ(rec->flushes, 1);
  lg->Close();
  EXPECT_EQ(rec->flushes, 2);
  EXPECT_EQ(rec->destroys, 1);
  lg->Info("after close");  // no adapter left; nothing happens
  lg->Close();
  EXPECT_EQ(rec->Count(), 0u);
  EXPECT_EQ(rec->destroys, 1);
}

// The capacity comes from Async's argument, else from NewLogger's, and is 1000 when neither is
// positive. A second Async keeps the first capacity.
TEST(Logger, AsyncCapacityRules) {
  EXPECT_EQ(NewLogger()->Async().MsgChanLen(), 1000);
  EXPECT_EQ(NewLogger(5)->Async().MsgChanLen(), 5);
  EXPECT_EQ(NewLogger(0)->Async(0).MsgChanLen(), 1000);
  EXPECT_EQ(NewLogger(-3)->Async(-5).MsgChanLen(), 1000);
  auto lg = NewLogger();
  EXPECT_EQ(lg->Async(50).MsgChanLen(), 50);
  EXPECT_EQ(lg->Async(60).MsgChanLen(), 50);
}

TEST(Logger, AsyncFlushDeliversEverythingQueuedBefore) {
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  // Four slots for 100 messages make the caller wait for room, yet the order must be kept.
  lg->Async(4);
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    lg->Info("m{}", i);
    want.push_back(fmt::format("[I]  m{}", i));
  }
  lg->Flush();
  EXPECT_EQ(rec->Texts(), want);
  EXPECT_EQ(rec->flushes, 1);
  lg->Info("last");
  // Close delivers the queued message before the second flush and the destroy.
  lg->Close();
  want.push_back("[I]  last");
  EXPECT_EQ(rec->Texts(), want);
  EXPECT_EQ(rec->flushes, 2);
  EXPECT_EQ(rec->destroys, 1);
  lg->Info("after close");  // delivered on the caller's thread to an empty list
  lg->Flush();
  lg->Close();
  EXPECT_EQ(rec->Count(), want.size());
}

// Reset in async mode first delivers what is queued, then flushes and destroys. The logger goes on
// delivering to an adapter installed afterwards, checked after a Flush.
TEST(Logger, AsyncResetFlushesThenDestroys) {
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  lg->Async();
  lg->Warn("w");
  lg->Reset();
  EXPECT_THAT(rec->Texts(), ElementsAre("[W]  w"));
  EXPECT_EQ(rec->flushes, 1);
  EXPECT_EQ(rec->destroys, 1);
  ASSERT_FALSE(lg->SetLogger("capture2"));
  lg->Warn("x");
  lg->Flush();
  EXPECT_THAT(LastMade("capture2")->Texts(), ElementsAre("[W]  x"));
}

// Leaving the scope destroys the logger, which delivers all ten messages queued through two slots
// and destroys the adapter once.
TEST(Logger, DestructionDeliversWhatIsQueued) {
  std::shared_ptr<CaptureLog> rec;
  {
    auto lg = CaptureLogger(&rec);
    lg->Async(2);
    for (int i = 0; i < 10; ++i) lg->Debug("{}", i);
  }
  EXPECT_EQ(rec->Count(), 10u);
  EXPECT_EQ(rec->destroys, 1);
}

// The message time lies between the clock readings around the call, so it is taken when logging,
// not on delivery.
TEST(Logger, MessageTimeIsTakenWhenLogged) {
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  const auto before = std::chrono::system_clock::now();
  lg->Info("t");
  const auto after = std::chrono::system_clock::now();
  auto got = rec->Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LE(before, got[0].when);
  EXPECT_LE(got[0].when, after);
}

}  // namespace
}  // namespace ombrix::logs
