// Retransmission timing when flushes follow one another: a flush that finds
// nothing due among the segments already sent must still resend each of them
// exactly at its resend time, honour acknowledgements and fast acks that
// arrived in between, and return the time to the earliest resend.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

#include "lossy_link.h"
#include "ombrix/kcp/kcp.h"
#include "ombrix/kcp/snmp.h"

namespace ombrix::kcp {
namespace {

using testing::Capture;
using testing::Datagram;
using testing::ManualClock;
using testing::RawSeg;

constexpr std::uint32_t kConv = 0x0BADF00D;
constexpr std::uint32_t kStart = 5000;

RawSeg Ack(std::uint32_t sn, std::uint32_t ts, std::uint32_t una) {
  RawSeg s;
  s.conv = kConv;
  s.cmd = kCmdAck;
  s.sn = sn;
  s.ts = ts;
  s.una = una;
  return s;
}

struct Step {
  std::uint32_t at;                // clock of the flush
  bool write;                      // queue one new segment first
  std::vector<std::uint32_t> sns;  // push segments sent, in order
  std::uint32_t wait;              // flush's return value
};

struct Case {
  const char* name;
  std::optional<RawSeg> input;  // received at kStart + 100, before the steps
  std::vector<Step> steps;
  std::uint64_t lost, early;  // counter increases over the steps
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Before every case sn 0 was sent at 5000 (due at 5200) and sn 1 at 5050 (due
// at 5250): RTO 200, no-delay mode (a timed-out segment's RTO grows by half),
// interval 1000 so that the returned wait is not capped below the resend times.
const Case kCases[] = {
    {"WritesBeforeAtAndAfterTheEarliestResend",
     std::nullopt,
     {{5100, true, {2}, 100},
      {5150, true, {3}, 50},
      {5200, true, {0, 4}, 50},  // sn 0 again, due at 5500
      {5240, true, {5}, 10},
      {5250, true, {1, 6}, 50}},  // sn 2 due at 5300
     2,
     0},
    {"EverySegmentDue", std::nullopt, {{5300, true, {0, 1, 2}, 200}}, 2, 0},
    {"PeriodicFlushWithoutWrites",
     std::nullopt,
     {{5100, false, {}, 100}, {5199, false, {}, 1}, {5200, false, {0}, 50}, {5250, false, {1}, 250}},
     2,
     0},
    // The earliest segment is acknowledged out of order: the wait follows sn 1.
    {"EarliestAcknowledgedSelectively",
     Ack(0, kStart, 0),
     {{5150, true, {2}, 100}, {5250, true, {1, 3}, 750}},  // sn 1 due at 6000
     1,
     0},
    {"EarliestPassedByUna", Ack(0, kStart, 1), {{5150, true, {2}, 100}}, 0, 0},
    // sn 1 acknowledged, so sn 0 (sent before it) counts one fast ack: held
    // back while new data goes out, resent early by the first flush without.
    {"FastAckWaitsForAFlushWithoutNewData",
     Ack(1, kStart + 50, 0),
     {{5110, true, {2}, 90}, {5120, true, {3}, 80}, {5130, false, {0}, 1000}},
     0,
     1},
};

class KcpResendScheduleTest : public ::testing::TestWithParam<Case> {
 protected:
  ManualClock clock_{kStart};
  Capture cap_;
  KCP kcp_{kConv, cap_.Sink()};
};

std::vector<std::uint32_t> SentPushes(const Capture& cap) {
  std::vector<std::uint32_t> sns;
  for (const RawSeg& s : cap.AllSegments()) {
    if (s.cmd == kCmdPush) sns.push_back(s.sn);
  }
  return sns;
}

TEST_P(KcpResendScheduleTest, ResendsAtTheirTimes) {
  const Case& c = GetParam();
  kcp_.NoDelay(1, 1000, 0, 1);
  const Bytes payload(100, 0x42);
  ASSERT_EQ(kcp_.Send(payload), 0);
  kcp_.flush(false);
  ManualClock::Set(kStart + 50);
  ASSERT_EQ(kcp_.Send(payload), 0);
  kcp_.flush(false);
  ASSERT_EQ(SentPushes(cap_), (std::vector<std::uint32_t>{0, 1}));

  if (c.input) {
    ManualClock::Set(kStart + 100);
    ASSERT_EQ(kcp_.Input(Datagram({*c.input}), true, false), 0);
  }
  const std::uint64_t lost = DefaultSnmp.LostSegs.load();
  const std::uint64_t early = DefaultSnmp.EarlyRetransSegs.load();
  for (const Step& step : c.steps) {
    SCOPED_TRACE(step.at);
    cap_.datagrams.clear();
    ManualClock::Set(step.at);
    if (step.write) {
      ASSERT_EQ(kcp_.Send(payload), 0);
    }
    EXPECT_EQ(kcp_.flush(false), step.wait);
    EXPECT_EQ(SentPushes(cap_), step.sns);
  }
  EXPECT_EQ(DefaultSnmp.LostSegs.load() - lost, c.lost);
  EXPECT_EQ(DefaultSnmp.EarlyRetransSegs.load() - early, c.early);
}

INSTANTIATE_TEST_SUITE_P(Flushes, KcpResendScheduleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace ombrix::kcp
