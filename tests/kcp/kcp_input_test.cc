// Send-side queueing, the receive side and Input's parsing and window growth.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lossy_link.h"
#include "ombrix/kcp/kcp.h"
#include "ombrix/kcp/snmp.h"
#include "ombrix/kcp/xmit_buf.h"

namespace ombrix::kcp {
namespace {

using testing::Capture;
using testing::Datagram;
using testing::ManualClock;
using testing::Pattern;
using testing::RawSeg;

// Drives a KCP engine through Send, Input, Recv and flush, and checks its queues, windows and
// counters against expected values. Most tests share one fixture engine whose output goes to a
// Capture, so flushed datagrams can be parsed back into segments. Table-driven tests build a fresh
// engine per case with a sink that discards output. Incoming traffic is RawSeg values packed by
// Datagram, and DefaultSnmp counters are global, so they are read as deltas around each call.
constexpr std::uint32_t kConv = 0x01020304;

// Builds a data segment for kConv; frg counts the fragments still to follow, so 0 marks the last
// piece of a message.
RawSeg Push(std::uint32_t sn, Bytes payload = {1, 2, 3}, std::uint8_t frg = 0) {
  RawSeg s;
  s.conv = kConv;
  s.cmd = kCmdPush;
  s.sn = sn;
  s.frg = frg;
  s.payload = std::move(payload);
  return s;
}

class KcpInputTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  Capture cap_;
  KCP kcp_{kConv, cap_.Sink()};
  // Initialised after kcp_ because members initialise in declaration order, so the baseline
  // already includes whatever the fixture engine took from the pool while being built.
  std::int64_t pool_start_ = XmitPool::Global().InUse();
};

TEST_F(KcpInputTest, SendCutsMessagesIntoFragments) {
  struct Case {
    std::size_t size;
    int result;
    std::vector<std::size_t> lengths;  // of the queued segments, in order
  };
  // Payload size per segment of a default engine; the assert inside the loop pins it so the table
  // below stays meaningful.
  const std::size_t mss = 1376;
  // Empty input gives -1, and a message needing more than 255 fragments gives -2 with nothing
  // queued. For example 2*mss+5 = 2757 bytes splits into 1376, 1376 and 5.
  std::vector<Case> cases = {
      {0, -1, {}},
      {1, 0, {1}},
      {mss, 0, {mss}},
      {mss + 1, 0, {mss, 1}},
      {2 * mss + 5, 0, {mss, mss, 5}},
      {255 * mss, 0, std::vector<std::size_t>(255, mss)},
      {255 * mss + 1, -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // A fresh engine per case, so the queue holds only this case's segments.
    KCP k(kConv, [](std::span<std::uint8_t>) {});
    ASSERT_EQ(k.mss, mss);
    Bytes data = Pattern(c.size);
    EXPECT_EQ(k.Send(data), c.result);
    ASSERT_EQ(k.snd_queue.size(), c.lengths.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      const segment& seg = k.snd_queue[i];
      EXPECT_EQ(seg.data.size(), c.lengths[i]);
      // Fragment counters count down to 0 on the final piece, e.g. 2, 1, 0 for three segments.
      EXPECT_EQ(seg.frg, c.lengths.size() - i - 1);
      EXPECT_EQ(0, std::memcmp(seg.data.data(), data.data() + offset, seg.data.size()));
      offset += seg.data.size();
    }
    // Nothing has been flushed, so every segment still waiting is one in snd_queue.
    EXPECT_EQ(k.WaitSnd(), static_cast<int>(c.lengths.size()));
  }
  // The per-case engines are gone by now, so every pooled buffer they used must have been
  // returned.
  EXPECT_EQ(XmitPool::Global().InUse(), pool_start_);
}

TEST_F(KcpInputTest, StreamModeAppendsToTheLastQueuedSegment) {
  kcp_.stream = 1;
  EXPECT_EQ(kcp_.Send(Pattern(100, 1)), 0);
  EXPECT_EQ(kcp_.Send(Pattern(100, 2)), 0);
  ASSERT_EQ(kcp_.snd_queue.size(), 1u);
  EXPECT_EQ(kcp_.snd_queue[0].data.size(), 200u);

  // Filling up to mss and spilling the rest into new segments, frg always 0.
  EXPECT_EQ(kcp_.Send(Pattern(1376 + 50, 3)), 0);
  ASSERT_EQ(kcp_.snd_queue.size(), 2u);
  EXPECT_EQ(kcp_.snd_queue[0].data.size(), 1376u);
  // The first segment takes 1176 of the 1426 new bytes to reach 1376; the remaining 250 form the
  // second segment.
  EXPECT_EQ(kcp_.snd_queue[1].data.size(), 200u + 1426u - 1376u);
  for (const segment& s : kcp_.snd_queue) EXPECT_EQ(s.frg, 0);

  // The stream of bytes is preserved across the merge.
  Bytes expected = Pattern(100, 1);
  Bytes b = Pattern(100, 2), c = Pattern(1376 + 50, 3);
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  Bytes got;
  for (const segment& s : kcp_.snd_queue)
    got.insert(got.end(), s.data.data(), s.data.data() + s.data.size());
  EXPECT_EQ(got, expected);
}

TEST_F(KcpInputTest, PeekSizeAndRecvWaitForTheWholeMessage) {
  // With nothing received, both PeekSize and Recv report -1.
  EXPECT_EQ(kcp_.PeekSize(), -1);
  Bytes buf(4096);
  EXPECT_EQ(kcp_.Recv(buf), -1);

  // Fragments 2 and 1 of a three-part message: both sit in rcv_queue, but the message is
  // incomplete, so nothing is readable yet.
  ASSERT_EQ(
      kcp_.Input(Datagram({Push(0, Pattern(10, 1), 2), Push(1, Pattern(20, 2), 1)}), true, false),
      0);
  EXPECT_EQ(kcp_.rcv_queue.size(), 2u);
  EXPECT_EQ(kcp_.PeekSize(), -1);
  EXPECT_EQ(kcp_.Recv(buf), -1);

  // sn 2 with frg 0 completes the first message (10+20+30 = 60 bytes); sn 3 is a separate 5-byte
  // message.
  ASSERT_EQ(
      kcp_.Input(Datagram({Push(2, Pattern(30, 3), 0), Push(3, Pattern(5, 4), 0)}), true, false),
      0);
  EXPECT_EQ(kcp_.PeekSize(), 60);

  Bytes short_buf(59);
  // A buffer one byte short gives -2 and leaves the queue untouched, so the message can still be
  // read later.
  EXPECT_EQ(kcp_.Recv(short_buf), -2);
  EXPECT_EQ(kcp_.rcv_queue.size(), 4u);
  EXPECT_EQ(kcp_.PeekSize(), 60);

  ASSERT_EQ(kcp_.Recv(buf), 60);
  Bytes expected = Pattern(10, 1);
  for (auto [n, seed] : {std::pair{20, 2}, std::pair{30, 3}}) {
    Bytes part = Pattern(static_cast<std::size_t>(n), static_cast<std::uint8_t>(seed));
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 60), expected);
  EXPECT_EQ(kcp_.PeekSize(), 5);
  EXPECT_EQ(kcp_.Recv(buf), 5);
  // Both messages have been consumed, so the queue is empty again.
  EXPECT_EQ(kcp_.Recv(buf), -1);
  EXPECT_EQ(XmitPool::Global().InUse(), pool_start_);
}

TEST_F(KcpInputTest, InputResultCodes) {
  Bytes valid = Datagram({Push(0)});
  struct Case {
    const char* name;
    Bytes data;
    int result;
  };
  RawSeg foreign = Push(0);
  foreign.conv = kConv + 1;
  RawSeg short_payload = Push(0, Pattern(9));
  short_payload.len = 10;
  RawSeg huge = Push(0, Pattern(1501));
  RawSeg bad_cmd = Push(0);
  bad_cmd.cmd = 85;
  RawSeg low_cmd = Push(0);
  low_cmd.cmd = 80;
  // A datagram cut to 23 bytes or carrying another conv gives -1. A len field larger than the
  // bytes present, or than a pooled buffer (a 1501-byte payload), gives -2. Commands 80 and 85 are
  // both rejected with -3.
  std::vector<Case> cases = {
      {"empty", {}, -1},
      {"23 bytes", Bytes(valid.begin(), valid.begin() + 23), -1},
      {"foreign conv", Datagram({foreign}), -1},
      {"len beyond data", Datagram({short_payload}), -2},
      {"len beyond a pooled buffer", Datagram({huge}), -2},
      {"cmd 85", Datagram({bad_cmd}), -3},
      {"cmd 80", Datagram({low_cmd}), -3},
      {"valid", valid, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCP k(kConv, [](std::span<std::uint8_t>) {});
    std::uint64_t in_segs = DefaultSnmp.InSegs.load();
    EXPECT_EQ(k.Input(c.data, true, false), c.result);
    // InSegs rises by exactly one only for the accepted datagram; rejected ones leave it
    // untouched.
    EXPECT_EQ(DefaultSnmp.InSegs.load() - in_segs, c.result == 0 ? 1u : 0u);
  }
}

// A bad segment in the middle aborts parsing, but segment 0 before it is already delivered and
// acknowledged, while segment 2 after it is never processed.
TEST_F(KcpInputTest, FailureKeepsTheSegmentsBeforeIt) {
  RawSeg foreign = Push(1);
  foreign.conv = 99;
  std::uint64_t in_segs = DefaultSnmp.InSegs.load();
  EXPECT_EQ(kcp_.Input(Datagram({Push(0, Pattern(4)), foreign, Push(2)}), true, false), -1);
  EXPECT_EQ(kcp_.PeekSize(), 4);
  EXPECT_EQ(kcp_.rcv_nxt, 1u);
  ASSERT_EQ(kcp_.acklist.size(), 1u);
  EXPECT_EQ(kcp_.acklist[0].sn, 0u);
  EXPECT_EQ(DefaultSnmp.InSegs.load(), in_segs);  // the steps after the loop are skipped
}

TEST_F(KcpInputTest, PushesOutsideTheWindowAndDuplicates) {
  // Move rcv_nxt to 3.
  ASSERT_EQ(kcp_.Input(Datagram({Push(0), Push(1), Push(2)}), true, false), 0);
  ASSERT_EQ(kcp_.rcv_nxt, 3u);
  kcp_.acklist.clear();

  struct Case {
    const char* name;
    std::uint32_t sn;
    bool regular;
    bool acked;
    bool counted;
  };
  // With rcv_nxt at 3 and a window of 32, sn 35 is the first outside. Old data is still
  // acknowledged, data beyond the window is not, and neither is stored; RepeatSegs counts both
  // kinds, but only for regular datagrams.
  std::vector<Case> cases = {
      {"at rcv_nxt + rcv_wnd", 3 + 32, true, false, true},
      {"far beyond", 3 + 1000, true, false, true},
      {"below rcv_nxt", 1, true, true, true},
      {"below rcv_nxt, rebuilt", 1, false, true, false},
      {"beyond, rebuilt", 3 + 32, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t repeats = DefaultSnmp.RepeatSegs.load();
    ASSERT_EQ(kcp_.Input(Datagram({Push(c.sn)}), c.regular, false), 0);
    EXPECT_EQ(kcp_.acklist.size(), c.acked ? 1u : 0u);
    EXPECT_EQ(DefaultSnmp.RepeatSegs.load() - repeats, c.counted ? 1u : 0u);
    // Nothing new is buffered, and the three delivered segments stay in rcv_queue unread.
    EXPECT_TRUE(kcp_.rcv_buf.empty());
    EXPECT_EQ(kcp_.rcv_queue.size(), 3u);
    kcp_.acklist.clear();
  }
}

TEST_F(KcpInputTest, DuplicatePushIsStoredOnceAndAcknowledgedTwice) {
  std::uint64_t repeats = DefaultSnmp.RepeatSegs.load();
  ASSERT_EQ(kcp_.Input(Datagram({Push(5, Pattern(8))}), true, false), 0);
  ASSERT_EQ(kcp_.Input(Datagram({Push(5, Pattern(8))}), true, false), 0);
  // rcv_nxt is 0, so sn 5 waits in rcv_buf; the second copy is recognised there and dropped, yet
  // each arrival queues its own ack.
  EXPECT_EQ(kcp_.rcv_buf.size(), 1u);
  EXPECT_EQ(kcp_.acklist.size(), 2u);
  EXPECT_EQ(DefaultSnmp.RepeatSegs.load() - repeats, 1u);

  // A rebuilt duplicate is acknowledged but not counted.
  ASSERT_EQ(kcp_.Input(Datagram({Push(5, Pattern(8))}), false, false), 0);
  EXPECT_EQ(kcp_.acklist.size(), 3u);
  EXPECT_EQ(DefaultSnmp.RepeatSegs.load() - repeats, 1u);
}

TEST_F(KcpInputTest, OutOfOrderPushesAreSortedAndReleasedInOrder) {
  for (std::uint32_t sn : {4u, 2u, 3u, 1u}) {
    ASSERT_EQ(kcp_.Input(Datagram({Push(sn, Bytes{static_cast<std::uint8_t>(sn)})}), true, false),
              0);
  }
  ASSERT_EQ(kcp_.rcv_buf.size(), 4u);
  // Arrival order 4, 2, 3, 1 is stored sorted by sn.
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(kcp_.rcv_buf[i].sn, i + 1);
  EXPECT_EQ(kcp_.PeekSize(), -1);

  // sn 0 fills the gap, so all five move to rcv_queue together and rcv_nxt jumps to 5; each is a
  // one-byte message.
  ASSERT_EQ(kcp_.Input(Datagram({Push(0, Bytes{0})}), true, false), 0);
  EXPECT_TRUE(kcp_.rcv_buf.empty());
  EXPECT_EQ(kcp_.rcv_nxt, 5u);
  Bytes buf(16);
  for (std::uint8_t i = 0; i < 5; ++i) {
    ASSERT_EQ(kcp_.Recv(buf), 1);
    EXPECT_EQ(buf[0], i);
  }
}

TEST_F(KcpInputTest, RemoteWindowIsTakenOnlyFromRegularDatagrams) {
  RawSeg report;
  report.conv = kConv;
  report.cmd = kCmdWinReport;
  report.wnd = 7;
  // The wnd field of a rebuilt datagram is ignored, leaving the default 32.
  ASSERT_EQ(kcp_.Input(Datagram({report}), false, false), 0);
  EXPECT_EQ(kcp_.rmt_wnd, 32u);
  ASSERT_EQ(kcp_.Input(Datagram({report}), true, false), 0);
  EXPECT_EQ(kcp_.rmt_wnd, 7u);
}

TEST_F(KcpInputTest, FullReceiveWindowReopensWithAWindowReport) {
  // A receive window of 4 lets only four segments into rcv_queue.
  kcp_.WndSize(32, 4);
  ASSERT_EQ(kcp_.Input(Datagram({Push(0), Push(1), Push(2), Push(3), Push(4)}), true, false), 0);
  EXPECT_EQ(kcp_.rcv_queue.size(), 4u);
  EXPECT_EQ(kcp_.rcv_buf.size(), 1u);  // sn 4 waits for room

  kcp_.flush(false);
  auto segs = cap_.AllSegments();
  ASSERT_FALSE(segs.empty());
  // While the queue is full, every outgoing segment advertises zero free slots.
  for (const RawSeg& s : segs) EXPECT_EQ(s.wnd, 0);
  cap_.datagrams.clear();

  Bytes buf(16);
  // Each Push carries 3 bytes. Reading one message frees a slot that sn 4 fills at once, so the
  // window stays shut and no report is requested.
  ASSERT_EQ(kcp_.Recv(buf), 3);
  EXPECT_EQ(kcp_.rcv_queue.size(), 4u);  // sn 4 moved up, the queue is full again
  EXPECT_EQ(kcp_.probe, 0u);
  // The second read leaves a free slot; the window reopens, which sets kAskReport in probe.
  ASSERT_EQ(kcp_.Recv(buf), 3);
  EXPECT_EQ(kcp_.probe, kAskReport);

  kcp_.flush(false);
  segs = cap_.AllSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWinReport);
  // The report advertises the single free slot and una 5 after sn 0..4, and sending it clears the
  // probe flag.
  EXPECT_EQ(segs[0].wnd, 1);
  EXPECT_EQ(segs[0].una, 5u);
  EXPECT_EQ(kcp_.probe, 0u);
}

TEST_F(KcpInputTest, WindowProbeIsAnsweredWithAWindowReport) {
  RawSeg ask;
  ask.conv = kConv;
  ask.cmd = kCmdWinProbe;
  ASSERT_EQ(kcp_.Input(Datagram({ask}), true, false), 0);
  kcp_.flush(false);
  auto segs = cap_.AllSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdWinReport);
  // An empty receive queue advertises the full default window of 32.
  EXPECT_EQ(segs[0].wnd, 32);
  EXPECT_TRUE(segs[0].payload.empty());
}

TEST_F(KcpInputTest, AcksMarkSegmentsAndUnaRemovesThem) {
  // The same call is used later to switch the congestion window off, which lets all four segments
  // go out in one flush.
  kcp_.NoDelay(-1, -1, -1, 1);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(kcp_.Send(Pattern(100)), 0);
  kcp_.flush(false);
  ASSERT_EQ(kcp_.snd_buf.size(), 4u);
  std::int64_t in_use = XmitPool::Global().InUse();

  RawSeg ack;
  ack.conv = kConv;
  ack.cmd = kCmdAck;
  ack.sn = 2;
  ack.ts = ManualClock::Now();
  ASSERT_EQ(kcp_.Input(Datagram({ack}), true, false), 0);
  EXPECT_EQ(kcp_.snd_buf.size(), 4u);  // only marked
  EXPECT_EQ(kcp_.snd_buf[2].acked, 1u);
  // The acked segment's buffer returns to the pool at once, although its entry stays in snd_buf.
  EXPECT_FALSE(kcp_.snd_buf[2].data);
  EXPECT_EQ(XmitPool::Global().InUse(), in_use - 1);
  // Segments with a lower sn than the acked one get a fastack bump; the later one does not.
  EXPECT_EQ(kcp_.snd_buf[0].fastack, 1u);
  EXPECT_EQ(kcp_.snd_buf[1].fastack, 1u);
  EXPECT_EQ(kcp_.snd_buf[3].fastack, 0u);
  EXPECT_EQ(kcp_.snd_una, 0u);

  // Acks outside [snd_una, snd_nxt) are ignored.
  ack.sn = 9;
  ASSERT_EQ(kcp_.Input(Datagram({ack}), true, false), 0);
  EXPECT_EQ(kcp_.snd_buf[3].acked, 0u);

  // una 3 removes sn 0..2, and shrink_buf moves snd_una to the first kept one.
  RawSeg report;
  report.conv = kConv;
  report.cmd = kCmdWinReport;
  report.una = 3;
  ASSERT_EQ(kcp_.Input(Datagram({report}), true, false), 0);
  ASSERT_EQ(kcp_.snd_buf.size(), 1u);
  EXPECT_EQ(kcp_.snd_buf[0].sn, 3u);
  EXPECT_EQ(kcp_.snd_una, 3u);
  // Three buffers freed in total: sn 2's earlier, plus sn 0 and 1 now.
  EXPECT_EQ(XmitPool::Global().InUse(), in_use - 3);
}

TEST_F(KcpInputTest, CongestionWindowGrowsAsUnaAdvances) {
  kcp_.WndSize(128, 128);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(kcp_.Send(Pattern(100)), 0);
  kcp_.flush(false);  // first flush: cwnd 0 -> 1, nothing sent
  ASSERT_EQ(kcp_.cwnd, 1u);
  ASSERT_EQ(kcp_.incr, 1376u);
  kcp_.flush(false);  // sn 0 goes out
  ASSERT_EQ(kcp_.snd_nxt, 1u);

  struct Step {
    std::uint32_t una;
    std::uint16_t wnd;
    std::uint32_t cwnd;
    std::uint32_t incr;
  };
  // Slow start to ssthresh 2, then congestion avoidance:
  // incr += mss*mss/incr + mss/16, cwnd = ceil(incr/mss) once (cwnd+1)*mss <= incr.
  std::vector<Step> steps = {
      {1, 32, 2, 2752},
      {2, 32, 2, 2752 + 688 + 86},
      {3, 3, 3, 3 * 1376},  // would reach 4: clamped to the remote window
      {4, 3, 3, 3 * 1376},  // cwnd is not below the remote window: no growth
      {5, 32, 3, 4128 + 458 + 86},
      {5, 32, 3, 4128 + 458 + 86},  // una did not advance: no growth
  };
  // Step 3 traced: 3526 + 1376*1376/3526 (536) + 86 = 4148, which reaches (2+1)*1376 = 4128, so
  // cwnd would become 4; rmt_wnd 3 clamps it and incr becomes 4128. At step 5, 4672 is below
  // 4*1376 = 5504, so cwnd stays 3.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.una);
    RawSeg report;
    report.conv = kConv;
    report.cmd = kCmdWinReport;
    report.una = s.una;
    report.wnd = s.wnd;
    ASSERT_EQ(kcp_.Input(Datagram({report}), true, false), 0);
    EXPECT_EQ(kcp_.cwnd, s.cwnd);
    EXPECT_EQ(kcp_.incr, s.incr);
  }

  // With the congestion window off nothing grows.
  kcp_.NoDelay(-1, -1, -1, 1);
  RawSeg report;
  report.conv = kConv;
  report.cmd = kCmdWinReport;
  report.una = 6;
  report.wnd = 32;
  ASSERT_EQ(kcp_.Input(Datagram({report}), true, false), 0);
  // cwnd keeps its value of 3 even though una advanced.
  EXPECT_EQ(kcp_.cwnd, 3u);
}

TEST_F(KcpInputTest, AckNoDelayWritesAcknowledgementsAtOnce) {
  ASSERT_EQ(kcp_.Input(Datagram({Push(0)}), true, false), 0);
  // Without the ack-no-delay flag, the ack for 0 stays in acklist and nothing is written.
  EXPECT_TRUE(cap_.datagrams.empty());
  ASSERT_EQ(kcp_.Input(Datagram({Push(1)}), true, true), 0);
  // The ack for 0 is already covered by una 2; only the last one is written.
  auto segs = cap_.AllSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].cmd, kCmdAck);
  EXPECT_EQ(segs[0].sn, 1u);
  EXPECT_EQ(segs[0].una, 2u);
  EXPECT_TRUE(kcp_.acklist.empty());
}

TEST_F(KcpInputTest, RoundTripSamplesComeOnlyFromRegularAcks) {
  kcp_.NoDelay(-1, -1, -1, 1);
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  kcp_.flush(false);
  std::uint32_t sent = ManualClock::Now();
  ManualClock::Advance(40);

  RawSeg ack;
  ack.conv = kConv;
  ack.cmd = kCmdAck;
  ack.sn = 0;
  ack.ts = sent;
  // An ack in a rebuilt datagram yields no round-trip sample, so rx_srtt stays 0.
  ASSERT_EQ(kcp_.Input(Datagram({ack}), false, false), 0);
  EXPECT_EQ(kcp_.rx_srtt, 0);
  ack.sn = 1;
  ASSERT_EQ(kcp_.Input(Datagram({ack}), true, false), 0);
  // The first sample of 40 sets srtt to 40 and rttvar to half of it, 20.
  EXPECT_EQ(kcp_.rx_srtt, 40);
  EXPECT_EQ(kcp_.rx_rttvar, 20);

  // An echoed timestamp from the future gives no sample.
  ack.ts = ManualClock::Now() + 5;
  ASSERT_EQ(kcp_.Input(Datagram({ack}), true, false), 0);
  EXPECT_EQ(kcp_.rx_srtt, 40);
}

TEST_F(KcpInputTest, SequenceNumbersWrapAround) {
  // Start both sides just below the 32-bit wrap.
  const std::uint32_t start = 0xFFFFFFFEu;
  kcp_.rcv_nxt = start;
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Pushes arrive in reverse order, sn start+3 down to start, crossing the 32-bit wrap; payload
    // i records arrival order.
    ASSERT_EQ(kcp_.Input(Datagram({Push(start + 3 - i, Bytes{static_cast<std::uint8_t>(i)})}), true,
                         false),
              0);
  }
  EXPECT_EQ(kcp_.rcv_nxt, start + 4);  // wrapped to 2
  Bytes buf(8);
  // Read in sequence order, the payloads come out 3, 2, 1, 0 because the highest sn arrived first.
  for (std::uint8_t want : {3, 2, 1, 0}) {
    ASSERT_EQ(kcp_.Recv(buf), 1);
    EXPECT_EQ(buf[0], want);
  }
}

}  // namespace
}  // namespace ombrix::kcp
