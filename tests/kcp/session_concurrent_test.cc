// Sessions under several threads: blocked readers and writers woken by Close
// and by new deadlines, concurrent writers, a bulk transfer with flow control,
// a socket closed under a blocked reader, and the readiness hook driving a
// reader that never blocks.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/snmp.h"
#include "session_support.h"

namespace ombrix::kcp {
namespace {

using namespace std::chrono_literals;
using testing::kGuard;
using testing::MakePair;
using testing::Pattern;
using testing::RawPeer;
using testing::ReadOne;

// A connected pair with both ends in no-delay mode, so traffic moves quickly.
testing::SessionPair MakeFastPair(int dataShards, int parityShards) {
  testing::SessionPair pair = MakePair(dataShards, parityShards);
  pair.a->SetNoDelay(1, 10, 2, 1);
  pair.b->SetNoDelay(1, 10, 2, 1);
  return pair;
}

// Dials the raw peer with a 10+3 FEC layout unless other counts are given. A failed dial is
// recorded as a test failure and returns a null session.
std::shared_ptr<UDPSession> Dial(const RawPeer& peer, int ds = 10, int ps = 3) {
  auto [s, err] = DialWithOptions(peer.Text(), nullptr, ds, ps);
  EXPECT_FALSE(err);
  return s;
}

// Runs f on another thread; the future is ready when it returns.
template <class F>
auto Async(F f) {
  // std::launch::async forces a real thread, so a blocking call inside f blocks alongside the test
  // body. The future's destructor waits for f, so each test bounds its wait with kGuard to fail
  // instead of hang.
  return std::async(std::launch::async, std::move(f));
}

// Gives the other thread time to block; correctness never depends on it.
void LetItBlock() {
  std::this_thread::sleep_for(20ms);
}

// A Read blocked with no data must return once Close runs on another thread. It returns zero bytes
// and the closed-pipe error, whose text is checked exactly.
TEST(SessionConcurrent, BlockedReadWakesOnClose) {
  RawPeer peer;
  auto s = Dial(peer);
  auto read = Async([&] {
    Bytes b(16);
    return s->Read(b);
  });
  LetItBlock();
  EXPECT_FALSE(s->Close());
  // Waiting at most kGuard means a Read that never wakes fails the test rather than hanging it.
  ASSERT_EQ(read.wait_for(kGuard), std::future_status::ready);
  auto [n, err] = read.get();
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.Is(ErrClosedPipe()));
  EXPECT_EQ(err.Message(), "io: read/write on closed pipe");
}

TEST(SessionConcurrent, BlockedReadWakesOnNewDeadline) {
  RawPeer peer;
  auto s = Dial(peer);
  auto read = Async([&] {
    Bytes b(16);
    return s->Read(b);
  });
  LetItBlock();
  // Moving the deadline into the past must wake the Read that is already blocked, not just later
  // calls.
  s->SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
  ASSERT_EQ(read.wait_for(kGuard), std::future_status::ready);
  auto [n, err] = read.get();
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.Is(ErrTimeout()));
  s->Close();
}

TEST(SessionConcurrent, BlockedWriteWakesOnCloseAndDeadline) {
  for (bool byClose : {true, false}) {
    SCOPED_TRACE(byClose ? "close" : "deadline");
    // The test covers both ways of waking a blocked Write, once each, on a fresh session and peer
    // per pass.
    RawPeer peer;  // never acknowledges
    auto s = Dial(peer, 0, 0);
    // A send window of one segment toward a peer that never acknowledges: the first Write fills
    // it, so the second blocks. Passing 0 for the receive window leaves that window unchanged.
    s->SetWindowSize(1, 0);
    ASSERT_FALSE(s->Write(Pattern(5)).second);
    auto write = Async([&] { return s->Write(Pattern(5)); });
    LetItBlock();
    if (byClose) {
      s->Close();
    } else {
      s->SetDeadline(std::chrono::steady_clock::now() - 1ms);
    }
    ASSERT_EQ(write.wait_for(kGuard), std::future_status::ready);
    auto [n, err] = write.get();
    EXPECT_EQ(n, 0);
    // The error depends on what woke the Write: closed pipe for Close, timeout for the deadline.
    EXPECT_TRUE(err.Is(byClose ? ErrClosedPipe() : ErrTimeout())) << err.Text();
    // In the deadline pass this releases the session; in the close pass it only returns the
    // closed-pipe error again.
    s->Close();
  }
}

TEST(SessionConcurrent, BlockedReadSeesSocketError) {
  RawPeer peer;
  auto s = Dial(peer);
  auto read = Async([&] {
    Bytes b(16);
    return s->Read(b);
  });
  LetItBlock();
  // This closes the socket under the session, not the session itself. The blocked Read then
  // reports the socket's own error text.
  s->GetConn()->Close();
  ASSERT_EQ(read.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(read.get().second.Message(), "use of closed network connection");
  s->Close();
}

TEST(SessionConcurrent, SocketCloseWakesBlockedReadFrom) {
  // A bare IPv4 socket with no session on top checks that Close alone wakes a ReadFrom blocked on
  // another thread.
  const auto opened = UdpSocket::Open(AF_INET);
  ASSERT_FALSE(opened.second);
  const auto sock = opened.first;
  auto read = Async([&] {
    Bytes b(16);
    UdpAddr from;
    return sock->ReadFrom(b, from).second;
  });
  LetItBlock();
  EXPECT_FALSE(sock->Close());
  ASSERT_EQ(read.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(read.get().Message(), "use of closed network connection");
}

TEST(SessionConcurrent, BulkTransferKeepsOrderUnderFlowControl) {
  const testing::SessionPair pair = MakeFastPair(10, 3);
  auto a = pair.a, b = pair.b;
  constexpr int kMessages = 2000;
  auto writer = Async([&] {
    // The deadline turns a stalled window into a failed Write, so the writer's future still
    // becomes ready.
    a->SetWriteDeadline(std::chrono::steady_clock::now() + kGuard);
    for (int i = 0; i < kMessages; ++i) {
      // Sizes follow 1 + (i * 131) % 3000, from 1 to 3000 bytes. For example, i = 11 gives 1442
      // bytes, more than one 1368-byte segment, so the reader gets 1368 and then 74.
      const Bytes msg = Pattern(1 + (i * 131) % 3000, static_cast<std::uint8_t>(i));
      if (a->Write(msg).second) return false;
    }
    return true;
  });
  for (int i = 0; i < kMessages; ++i) {
    const Bytes want = Pattern(1 + (i * 131) % 3000, static_cast<std::uint8_t>(i));
    Bytes got;
    // Each read yields at most one segment, so parts are gathered up to the expected length. An
    // empty part stops the loop and lets the comparison below report the message number.
    while (got.size() < want.size()) {
      Bytes part = ReadOne(*b);
      if (part.empty()) break;
      got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got, want) << "message " << i;
  }
  ASSERT_EQ(writer.wait_for(kGuard), std::future_status::ready);
  // True only if every one of the 2000 Writes returned no error.
  EXPECT_TRUE(writer.get());
  a->Close();
  b->Close();
}

TEST(SessionConcurrent, ConcurrentWritersNeverInterleaveWithinAMessage) {
  const testing::SessionPair pair = MakeFastPair(0, 0);
  auto a = pair.a, b = pair.b;
  constexpr int kWriters = 4, kEach = 200;
  std::vector<std::future<void>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Async([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each message is 64 bytes: byte 0 is the writer id, byte 1 is its per-writer index, and
        // bytes 2 to 63 repeat the id. Bytes from another writer inside a message would lower the
        // count of 62 matching bytes.
        Bytes msg(64, static_cast<std::uint8_t>(w));
        msg[1] = static_cast<std::uint8_t>(i);
        EXPECT_FALSE(a->Write(msg).second);
      }
    }));
  }
  // next[w] is the index expected next from writer w. Writers may interleave between messages, but
  // each writer's own order must hold.
  std::vector<int> next(kWriters, 0);
  for (int k = 0; k < kWriters * kEach; ++k) {
    const Bytes msg = ReadOne(*b);
    ASSERT_EQ(msg.size(), 64u);
    const int w = msg[0];
    ASSERT_LT(w, kWriters);
    EXPECT_EQ(msg[1], static_cast<std::uint8_t>(next[static_cast<std::size_t>(w)]++));
    EXPECT_EQ(std::count(msg.begin() + 2, msg.end(), msg[0]), 62);
  }
  for (auto& f : writers) f.get();
  a->Close();
  b->Close();
}

TEST(SessionConcurrent, ReadReadyHookDrivesANonBlockingReader) {
  const testing::SessionPair pair = MakeFastPair(10, 3);
  auto a = pair.a, b = pair.b;
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  // The hook only counts and signals; all reads stay on the test thread.
  b->SetReadReadyCallback([&] {
    std::lock_guard lk(mu);
    ++ready;
    cv.notify_one();
  });
  constexpr int kMessages = 100;
  auto writer = Async([&] {
    for (int i = 0; i < kMessages; ++i)
      EXPECT_FALSE(a->Write(Pattern(100, static_cast<std::uint8_t>(i))).second);
  });
  // The drain loop a server pool would run: read with a passed deadline
  // until "timeout", then sleep until the hook fires again.
  int got = 0;
  Bytes buf(4096);
  while (got < kMessages) {
    // A deadline already passed makes Read return at once: a message if one is queued, otherwise
    // the timeout error.
    b->SetReadDeadline(std::chrono::steady_clock::now() - 1ms);
    auto [n, err] = b->Read(buf);
    if (!err) {
      ASSERT_EQ(n, 100);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 100),
                Pattern(100, static_cast<std::uint8_t>(got)));
      ++got;
      continue;
    }
    ASSERT_TRUE(err.Is(ErrTimeout()));
    std::unique_lock lk(mu);
    // Waiting on a counter rather than a bare notify means a signal sent before this wait is not
    // lost. A hook that fired for data already drained costs only one extra empty pass.
    ASSERT_TRUE(cv.wait_for(lk, kGuard, [&] { return ready > 0; }));
    // Reset while still holding the lock, so a concurrent increment from the hook is not
    // overwritten unseen.
    ready = 0;
  }
  writer.get();
  // The hook captures this test's locals by reference, so it is cleared before they go out of
  // scope.
  b->SetReadReadyCallback(nullptr);
  a->Close();
  b->Close();
}

// Both ends are closed while a writer and a reader are running, over twenty rounds. Each thread
// holds its own shared_ptr, so the session outlives the test's copies, and all threads must finish
// within kGuard.
TEST(SessionConcurrent, CloseRacesWithReadersWritersAndDrop) {
  for (int round = 0; round < 20; ++round) {
    const testing::SessionPair pair = MakePair(10, 3);
    auto a = pair.a, b = pair.b;
    auto writer = Async([a = a] {
      for (int i = 0; i < 50; ++i) {
        if (a->Write(Pattern(300)).second) return;
      }
    });
    auto reader = Async([b = b] {
      Bytes buf(4096);
      b->SetReadDeadline(std::chrono::steady_clock::now() + kGuard);
      // Reads until any error, which either Close or the deadline provides.
      while (!b->Read(buf).second) {
      }
    });
    auto closer = Async([a = a] { a->Close(); });
    b->Close();
    ASSERT_EQ(writer.wait_for(kGuard), std::future_status::ready);
    ASSERT_EQ(reader.wait_for(kGuard), std::future_status::ready);
    closer.get();
  }
}

}  // namespace
}  // namespace ombrix::kcp
