/*
 * Checks the logger under several threads at once: async producers against a small queue, a Flush
 * racing producers, synchronous writes to a file descriptor that must keep each line whole, and
 * adapters added, removed or reset while other threads log. Most tests read back what capture
 * adapters received and parse those texts. ExpectEachThreadInOrder turns the texts into per-thread
 * sequence checks.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture_support.h"
#include "ombrix/logs/logger.h"

namespace ombrix::logs {
namespace {

using test::CaptureLog;
using test::CaptureLogger;

constexpr int kThreads = 4;

// Parses "[I]  t<thread> <seq>" and checks that every thread's messages arrived
// exactly once and in the order that thread logged them.
void ExpectEachThreadInOrder(const std::vector<std::string>& texts, int perThread) {
  // Holds the next sequence number expected from each thread; operator[] starts a new thread's
  // count at zero.
  std::map<int, int> next;
  for (const auto& t : texts) {
    int thread = -1, seq = -1;
    // There are two spaces after [I] because no prefix is set; a line not of this form fails here.
    ASSERT_EQ(std::sscanf(t.c_str(), "[I]  t%d %d", &thread, &seq), 2) << t;
    ASSERT_EQ(seq, next[thread]) << "thread " << thread;
    ++next[thread];
  }
  // Every thread must appear, so a thread whose messages were all lost is caught.
  ASSERT_EQ(next.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [thread, count] : next) EXPECT_EQ(count, perThread) << "thread " << thread;
}

TEST(LoggerConcurrent, AsyncProducersThenFlushAndClose) {
  constexpr int kPerThread = 2000;
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  lg->Async(8);  // small, so producers regularly wait for room
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) lg->Info("t{} {}", t, i);
    });
  }
  for (auto& p : producers) p.join();
  lg->Flush();
  ExpectEachThreadInOrder(rec->Texts(), kPerThread);
  // Flush reached the adapter exactly once, after every queued message had been delivered.
  EXPECT_EQ(rec->flushes, 1);

  // These are queued after the flush; the count below shows Close delivers them before destroying
  // the adapter, 4 × 2000 + 50 in all.
  for (int i = 0; i < 50; ++i) lg->Info("t0 {}", kPerThread + i);
  lg->Close();
  EXPECT_EQ(rec->Count(), static_cast<std::size_t>(kThreads * kPerThread + 50));
  EXPECT_EQ(rec->destroys, 1);
}

TEST(LoggerConcurrent, FlushWhileProducing) {
  constexpr int kPerThread = 500;
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  lg->Async(16);
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    // Each Flush returns only after what its own thread logged before it.
    for (int i = 0; !stop.load(); ++i) {
      lg->Alert("flusher {}", i);
      lg->Flush();
      const auto texts = rec->Texts();
      // Only the flusher's own Alert must have arrived by now; other threads' messages may still
      // be queued.
      ASSERT_NE(std::find(texts.begin(), texts.end(), fmt::format("[A]  flusher {}", i)), texts.end());
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) lg->Info("t{} {}", t, i);
    });
  }
  for (auto& p : producers) p.join();
  stop = true;
  flusher.join();
  lg->Close();
  std::vector<std::string> info;
  for (const auto& t : rec->Texts()) {
    // rfind from position 0 is a starts-with test, which drops the flusher's Alert lines.
    if (t.rfind("[I]", 0) == 0) info.push_back(t);
  }
  ExpectEachThreadInOrder(info, kPerThread);
}

TEST(LoggerConcurrent, SynchronousLinesAreNeverInterleaved) {
  constexpr int kPerThread = 300;
  test::RegisterTestKinds();
  char name[] = "/tmp/ombrix_lines_XXXXXX";
  // mkstemp followed by unlink leaves the file reachable only through fd.
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  // The console descriptor is set only around SetLogger, so the fdconsole adapter is expected to
  // take it when made; restoring stdout keeps later tests unaffected.
  test::SetConsoleFd(fd);
  auto lg = NewLogger();
  ASSERT_FALSE(lg->SetLogger("fdconsole", R"({"color": false})"));
  test::SetConsoleFd(STDOUT_FILENO);
  // 400 filler bytes make each line long enough that a write split between threads would show as a
  // broken line.
  const std::string filler(400, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) lg->Info("t{} {} {}", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();

  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    // pread reads from an explicit offset, because the descriptor's own position sits at the end
    // after the writes.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  ::close(fd);
  std::vector<std::string> texts;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = out.substr(at, nl - at);
    // The first 24 characters are the time header; the body after it must end in a space and the
    // filler, which are stripped before parsing.
    ASSERT_GT(line.size(), 24u);
    const std::string body = line.substr(24);
    ASSERT_EQ(body.substr(body.size() - filler.size() - 1), " " + filler) << body;
    texts.push_back(body.substr(0, body.size() - filler.size() - 1));
  }
  ExpectEachThreadInOrder(texts, kPerThread);
}

TEST(LoggerConcurrent, ChangingAdaptersWhileOthersLog) {
  test::RegisterTestKinds();
  std::shared_ptr<CaptureLog> rec;
  auto lg = CaptureLogger(&rec);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) lg->Info("t{} {}", t, i);
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Each round makes and destroys a capture2 adapter while the two threads keep delivering.
    ASSERT_FALSE(lg->SetLogger("capture2"));
    ASSERT_FALSE(lg->DelLogger("capture2"));
  }
  lg->Reset();
  ASSERT_FALSE(lg->SetLogger("capture2"));
  stop = true;
  for (auto& t : loggers) t.join();
  // Only Reset destroyed the first capture adapter.
  EXPECT_EQ(rec->destroys, 1);
  lg->Close();
}

TEST(LoggerConcurrent, DefaultConsoleCheckUnderConcurrentRemoval) {
  auto lg = NewLogger();
  ::testing::internal::CaptureStdout();
  std::atomic<bool> stop{false};
  std::atomic<int> logged{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 2; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) {
        lg->Debug("x");
        ++logged;
      }
    });
  }
  // Once the console is gone, a delete fails until a message restores it, so the result is
  // ignored.
  for (int i = 0; i < 200; ++i) (void)lg->DelLogger("console");
  stop = true;
  for (auto& t : loggers) t.join();
  lg->Debug("last");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(out.size() - 5), "last\n");  // the console is back for the last message
}

}  // namespace
}  // namespace ombrix::logs
