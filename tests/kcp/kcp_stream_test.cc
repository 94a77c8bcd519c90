// Two engines moving data both ways over a link that loses, duplicates and
// reorders datagrams: every byte must arrive in order exactly once, and every
// pooled buffer must come back afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "lossy_link.h"
#include "ombrix/kcp/kcp.h"
#include "ombrix/kcp/xmit_buf.h"

namespace ombrix::kcp {
namespace {

using testing::LossyLink;
using testing::ManualClock;

struct LinkCase {
  const char* name;
  LossyLink::Params link;
  bool fast;    // no-delay mode without congestion window, else the normal mode
  bool stream;  // stream mode, else message mode
  std::uint32_t seed;
};

std::uint8_t ByteAt(std::uint64_t pos, std::uint32_t salt) {
  return static_cast<std::uint8_t>((pos * 131 + salt) ^ (pos >> 8));
}

// One direction's application data: messages of random sizes (up to three
// fragments) cut from one numbered byte stream.
class Traffic {
 public:
  static constexpr std::size_t kTotal = 512 * 1024;

  explicit Traffic(std::uint32_t seed) : sizes_(seed), salt_(seed) {}

  // The next message to send, empty once everything is sent.
  Bytes Next() {
    std::size_t n = std::min<std::size_t>(Size(), kTotal - sent_);
    Bytes msg(n);
    for (std::size_t i = 0; i < n; ++i) msg[i] = ByteAt(sent_ + i, salt_);
    sent_ += n;
    return msg;
  }
  bool AllSent() const { return sent_ == kTotal; }

 private:
  std::size_t Size() { return std::uniform_int_distribution<std::size_t>(1, 3 * 1376)(sizes_); }

  std::mt19937 sizes_;
  std::uint32_t salt_;
  std::size_t sent_ = 0;
};

// Checks what one engine receives against the sender's stream.
class Checker {
 public:
  Checker(std::uint32_t seed, bool stream) : expect_(seed), stream_(stream), salt_(seed) {}

  void Drain(KCP& k) {
    for (;;) {
      int n = k.Recv(buf_);
      ASSERT_NE(n, -2) << "a message larger than the receive buffer";
      if (n < 0) return;
      if (!stream_) {
        Bytes want = expect_.Next();
        ASSERT_EQ(static_cast<std::size_t>(n), want.size()) << "message boundaries lost";
      }
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(buf_[static_cast<std::size_t>(i)], ByteAt(received_, salt_))
            << "at byte " << received_;
        ++received_;
      }
      ASSERT_LE(received_, Traffic::kTotal);
    }
  }
  bool Done() const { return received_ == Traffic::kTotal; }
  std::size_t Received() const { return received_; }

 private:
  Traffic expect_;
  bool stream_;
  std::uint32_t salt_;
  std::size_t received_ = 0;
  Bytes buf_ = Bytes(8 * 1376);
};

class KcpStreamTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(KcpStreamTest, EveryByteArrivesInOrderExactlyOnce) {
  const LinkCase& c = GetParam();
  ManualClock clock(0xFFFFFFFFu - 1000);  // the time base wraps during the run
  const std::int64_t pool_start = XmitPool::Global().InUse();
  {
    LossyLink ab(c.link, c.seed), ba(c.link, c.seed + 1);
    auto a = std::make_unique<KCP>(0xC0FFEE, ab.Sink());
    auto b = std::make_unique<KCP>(0xC0FFEE, ba.Sink());
    for (KCP* k : {a.get(), b.get()}) {
      // Sequence numbers wrap during the run as well.
      k->snd_una = k->snd_nxt = k->rcv_nxt = 0xFFFFFFFFu - 100;
      k->WndSize(128, 128);
      k->stream = c.stream ? 1 : 0;
      if (c.fast) {
        k->NoDelay(1, 10, 2, 1);
      } else {
        k->NoDelay(0, 20, 0, 0);
      }
    }
    Traffic a_out(c.seed * 7 + 1), b_out(c.seed * 7 + 2);
    Checker b_in(c.seed * 7 + 1, c.stream), a_in(c.seed * 7 + 2, c.stream);

    // Bounded in steps: 5 ms each, so at most about 50 minutes of link time.
    const int kMaxSteps = 600000;
    int step = 0;
    for (; step < kMaxSteps; ++step) {
      for (auto [k, out] : {std::pair{a.get(), &a_out}, std::pair{b.get(), &b_out}}) {
        while (!out->AllSent() && k->WaitSnd() < static_cast<int>(2 * k->snd_wnd)) {
          ASSERT_EQ(k->Send(out->Next()), 0);
        }
      }
      a->Update();
      b->Update();
      ab.DeliverTo(*b);
      ba.DeliverTo(*a);
      b_in.Drain(*b);
      a_in.Drain(*a);
      if (HasFatalFailure()) return;
      if (a_in.Done() && b_in.Done() && a->WaitSnd() == 0 && b->WaitSnd() == 0) break;
      ManualClock::Advance(5);
    }
    EXPECT_LT(step, kMaxSteps) << "a received " << a_in.Received() << ", b received "
                               << b_in.Received();
    EXPECT_TRUE(a_in.Done());
    EXPECT_TRUE(b_in.Done());
  }
  EXPECT_EQ(XmitPool::Global().InUse(), pool_start);
}

INSTANTIATE_TEST_SUITE_P(
    Links, KcpStreamTest,
    ::testing::Values(LinkCase{"clean_fast", {0, 0, 0}, true, false, 1},
                      LinkCase{"clean_normal", {0, 0, 0}, false, false, 2},
                      LinkCase{"loss5_fast", {0.05, 0.05, 0.1}, true, false, 3},
                      LinkCase{"loss15_normal", {0.15, 0.05, 0.2}, false, false, 4},
                      LinkCase{"loss30_fast", {0.30, 0.1, 0.2}, true, false, 5},
                      LinkCase{"loss30_normal", {0.30, 0.05, 0.1}, false, false, 6},
                      LinkCase{"loss10_fast_stream", {0.10, 0.05, 0.1}, true, true, 7},
                      LinkCase{"loss30_normal_stream", {0.30, 0, 0.3}, false, true, 8}),
    [](const ::testing::TestParamInfo<LinkCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace ombrix::kcp
