/*
 * Tests the console adapter and its line writer by pointing them at an unlinked temporary file and
 * reading the bytes back. Each line is a 24-byte time header from formatTimeHeader followed by the
 * message. With colour on, a level tag is wrapped in an escape sequence chosen by level. The tests
 * pin those bytes for each level, the level gate set by Init's JSON config, and the path through
 * NewLogger with the "fdconsole" kind.
 */
#include "ombrix/logs/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_support.h"

namespace ombrix::logs {
namespace {

// A temporary file that a consoleWriter can write to and the test can read back.
class TempSink {
 public:
  TempSink() {
    char name[] = "/tmp/ombrix_console_XXXXXX";
    // mkstemp creates and opens the file; unlinking it at once leaves it reachable only through
    // fd_, so it vanishes when the descriptor closes.
    fd_ = ::mkstemp(name);
    ::unlink(name);
  }
  ~TempSink() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Read() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      // pread at an explicit offset leaves the descriptor's position alone, so the writer keeps
      // appending and Read can be called again.
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

const TimePoint kWhen = std::chrono::system_clock::from_time_t(1709647629) + std::chrono::milliseconds(42);

// Built with the same formatter the writer uses, so the tests check the body rather than the clock
// format.
std::string Header(TimePoint when = kWhen) { return std::string(formatTimeHeader(when).view()); }

TEST(Console, LineBytes) {
  struct Case {
    const char* name;
    bool color;
    std::string msg;
    int level;
    std::string body;  // the line after the header
  };
  const std::string esc = "\x1b";
  // Only one tag is coloured: the first occurrence of the message level's prefix. At level 0, " a
  // [M] b [M]" colours the first [M] only, and " plain [D]" gets no colour because it holds no
  // [M].
  const std::vector<Case> cases = {
      {"debug with call site", true, "[D] [main.cc:12]  hello", 7,
       esc + "[1;44m[D]" + esc + "[0m [main.cc:12]  hello\n"},
      {"error", true, "[E]  boom", 3, esc + "[1;31m[E]" + esc + "[0m  boom\n"},
      {"every colour: M", true, "[M]  x", 0, esc + "[1;37m[M]" + esc + "[0m  x\n"},
      {"A", true, "[A]  x", 1, esc + "[1;36m[A]" + esc + "[0m  x\n"},
      {"C", true, "[C]  x", 2, esc + "[1;35m[C]" + esc + "[0m  x\n"},
      {"W", true, "[W]  x", 4, esc + "[1;33m[W]" + esc + "[0m  x\n"},
      {"N", true, "[N]  x", 5, esc + "[1;32m[N]" + esc + "[0m  x\n"},
      {"I", true, "[I]  x", 6, esc + "[1;34m[I]" + esc + "[0m  x\n"},
      {"prefix repeated in text", true, "[D]  say [D] twice", 7,
       esc + "[1;44m[D]" + esc + "[0m  say [D] twice\n"},
      {"colour off", false, "[D]  hello", 7, "[D]  hello\n"},
      {"written text without prefix", true, " plain [D]", 0, " plain [D]\n"},
      {"written text with [M]", true, " a [M] b [M]", 0, " a " + esc + "[1;37m[M]" + esc + "[0m b [M]\n"},
      {"empty message", true, "", 7, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempSink sink;
    consoleWriter w(sink.fd());
    w.Colorful = c.color;
    EXPECT_FALSE(w.WriteMsg(kWhen, c.msg, c.level));
    EXPECT_EQ(sink.Read(), Header() + c.body);
    if (!c.color) {
      // With colour off, no escape byte may appear anywhere in the line.
      EXPECT_EQ(sink.Read().find('\x1b'), std::string::npos);
    }
  }
}

TEST(LogWriter, WritesWholeLinesAndIgnoresABrokenSink) {
  TempSink sink;
  logWriter w(sink.fd());
  w.writeln(kWhen, "first");
  w.writeln(kWhen, "");
  EXPECT_EQ(sink.Read(), Header() + "first\n" + Header() + "\n");

  logWriter broken(-1);
  broken.writeln(kWhen, "lost");  // EBADF: nothing to report, nothing breaks
  // Pointing the writer at -1 loses "dropped", so the file keeps only the first two lines.
  w.setFd(-1);
  w.writeln(kWhen, "dropped");
  EXPECT_EQ(sink.Read(), Header() + "first\n" + Header() + "\n");
}

TEST(Console, HeaderOfTheLineIsTheMessageTime) {
  TempSink sink;
  consoleWriter w(sink.fd());
  const TimePoint other = kWhen + std::chrono::hours(30) + std::chrono::milliseconds(7);
  ASSERT_FALSE(w.WriteMsg(other, "[I]  x", 6));
  // other is 30 hours after kWhen, so only a header taken from the message's own time matches.
  EXPECT_EQ(sink.Read().substr(0, 24), Header(other));
}

TEST(Console, LevelGate) {
  TempSink sink;
  consoleWriter w(sink.fd());
  // Level 3 admits levels 0 to 3, which is four of the eight lines; "[W]" at level 4 is dropped.
  ASSERT_FALSE(w.Init("{\"level\": 3}"));
  for (int level = 0; level <= 7; ++level) {
    ASSERT_FALSE(w.WriteMsg(kWhen, std::string(levelPrefix[level]) + "  x", level));
  }
  const std::string out = sink.Read();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
  EXPECT_EQ(out.find("[W]"), std::string::npos);
  EXPECT_NE(out.find("[E]"), std::string::npos);
}

TEST(Console, Init) {
  struct Case {
    std::string config;
    bool ok;
    int level;
    bool color;
  };
  // Empty, "{}" and "null" keep the defaults of level 7 and colour on. Keys match regardless of
  // case, a repeated key keeps its last value, null values keep the defaults, and unknown keys of
  // any shape are skipped. A negative level is accepted. Strings, fractions, values past int
  // range, trailing data and non-object tops fail with a message.
  const std::vector<Case> cases = {
      {"", true, 7, true},
      {"{}", true, 7, true},
      {"null", true, 7, true},
      {" {\"level\": 3} ", true, 3, true},
      {"{\"LEVEL\": 2, \"Color\": false}", true, 2, false},
      {"{\"level\": 5, \"level\": 1}", true, 1, true},
      {"{\"level\": null, \"color\": null}", true, 7, true},
      {"{\"unknown\": [1, {\"a\": 2}], \"color\": false}", true, 7, false},
      {"{\"level\": -1}", true, -1, true},
      {"{\"level\": \"3\"}", false, 7, true},
      {"{\"level\": 1.5}", false, 7, true},
      {"{\"level\": 99999999999}", false, 7, true},
      {"{\"color\": 1}", false, 7, true},
      {"{\"color\": \"false\"}", false, 7, true},
      {"{bad", false, 7, true},
      {"{} {}", false, 7, true},
      {"[1]", false, 7, true},
      {"42", false, 7, true},
      {"\"text\"", false, 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    consoleWriter w(STDOUT_FILENO);
    auto err = w.Init(c.config);
    EXPECT_EQ(err.ok(), c.ok) << err.Text();
    if (!c.ok) {
      EXPECT_FALSE(err.Text().empty());
    }
    // The fields are compared only when Init succeeded.
    if (c.ok) {
      EXPECT_EQ(w.Level, c.level);
      EXPECT_EQ(w.Colorful, c.color);
    }
  }
}

TEST(Console, NewConsoleWritesToStandardOutput) {
  auto c = NewConsole();
  ASSERT_FALSE(c->Init(""));
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(c->WriteMsg(kWhen, "[N]  note", 5));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), Header() + "\x1b[1;32m[N]\x1b[0m  note\n");
  c->Flush();
  c->Destroy();
}

TEST(Console, ThroughTheLogger) {
  test::RegisterTestKinds();
  TempSink sink;
  test::SetConsoleFd(sink.fd());
  auto lg = NewLogger();
  ASSERT_FALSE(lg->SetLogger("fdconsole"));
  lg->EnableFuncCallDepth(true);
  const auto before = std::chrono::system_clock::now();
  // The call site is recorded on this same source line, so want1 to want3 use line, line + 1 and
  // line + 2.
  const int line = __LINE__; lg->Debug("server connect {},{}", "127.0.0.1:1", true);
  // Write text carries no level. The expected output leaves "[D]" uncoloured but colours "[M]", as
  // in the level 0 cases above.
  lg->Write("[D] no colour here\n");
  lg->Write("[M] but here\n");
  const std::string out = sink.Read();
  const std::string l = std::to_string(line);
  const std::string want1 = "\x1b[1;44m[D]\x1b[0m [console_test.cc:" + l + "]  server connect 127.0.0.1:1,true\n";
  const std::string want2 = "[console_test.cc:" + std::to_string(line + 1) + "]  [D] no colour here\n";
  const std::string want3 = "[console_test.cc:" + std::to_string(line + 2) + "]  \x1b[1;37m[M]\x1b[0m but here\n";
  // Each of the three lines has a 24-byte header, so the total is 72 bytes plus the three bodies.
  ASSERT_EQ(out.size(), 24 * 3 + want1.size() + want2.size() + want3.size()) << out;
  // The header is the time of the message: not before the call.
  EXPECT_GE(out.substr(0, 24), Header(before));
  EXPECT_EQ(out.substr(24, want1.size()), want1);
  // 48 + want1.size() skips two headers and the first body.
  EXPECT_EQ(out.substr(48 + want1.size(), want2.size()), want2);
  EXPECT_EQ(out.substr(72 + want1.size() + want2.size()), want3);
  // Restores the default so "fdconsole" adapters made by later tests write to standard output.
  test::SetConsoleFd(STDOUT_FILENO);
}

}  // namespace
}  // namespace ombrix::logs
