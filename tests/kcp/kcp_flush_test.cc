// The output side: datagram packing, retransmission, congestion reductions,
// window probing, the RTO estimator, Update/Check and the tuning operations.
#include <gtest/gtest.h>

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

// On the wire this is little-endian, 44 33 22 11, as PushSegmentBytesOnTheWire checks.
constexpr std::uint32_t kConv = 0x11223344;

// una defaults to 0, so the ack covers only sn and acknowledges nothing cumulatively.
RawSeg Ack(std::uint32_t sn, std::uint32_t ts, std::uint32_t una = 0) {
  RawSeg s;
  s.conv = kConv;
  s.cmd = kCmdAck;
  s.sn = sn;
  s.ts = ts;
  s.una = una;
  return s;
}

// A one-byte push; the command and ts keep RawSeg's defaults.
RawSeg Push(std::uint32_t sn) {
  RawSeg s;
  s.conv = kConv;
  s.sn = sn;
  s.payload = {9};
  return s;
}

class KcpFlushTest : public ::testing::Test {
 protected:
  // Snapshot of the counters this engine raises.
  struct Counters {
    std::uint64_t retrans, fast, early, lost, out_segs;
    // The counters are process-wide, so tests subtract two snapshots instead of reading absolute
    // values.
    static Counters Now() {
      return {DefaultSnmp.RetransSegs.load(), DefaultSnmp.FastRetransSegs.load(),
              DefaultSnmp.EarlyRetransSegs.load(), DefaultSnmp.LostSegs.load(),
              DefaultSnmp.OutSegs.load()};
    }
  };

  // Declared before kcp_, and members are built in declaration order, so the clock already reads
  // 5000 when the engine is constructed.
  ManualClock clock_{5000};
  // Must come before kcp_, whose initialiser calls cap_.Sink().
  Capture cap_;
  KCP kcp_{kConv, cap_.Sink()};
};

TEST_F(KcpFlushTest, PushSegmentBytesOnTheWire) {
  // The 8 reserved bytes shrink mss from 1376 to 1400 - 24 - 8 = 1368.
  ASSERT_TRUE(kcp_.ReserveBytes(8));
  ASSERT_EQ(kcp_.mss, 1368u);
  ASSERT_EQ(kcp_.Send(Pattern(1368)), 0);
  kcp_.flush(false);
  EXPECT_TRUE(cap_.datagrams.empty());  // the first flush only opens cwnd
  // A distinctive clock value, so the ts field shows its byte order.
  ManualClock::Set(0x0A0B0C0D);
  kcp_.flush(false);
  ASSERT_EQ(cap_.datagrams.size(), 1u);
  const Bytes& d = cap_.datagrams[0];
  ASSERT_EQ(d.size(), 1400u);  // 8 + 24 + 1368: exactly one MTU
  Bytes header(d.begin() + 8, d.begin() + 32);
  Bytes expected = {
      0x44, 0x33, 0x22, 0x11,  // conv
      81,   0,                 // cmd push, frg 0
      32,   0,                 // wnd
      0x0D, 0x0C, 0x0B, 0x0A,  // ts
      0,    0,    0,    0,     // sn
      0,    0,    0,    0,     // una
      0x58, 0x05, 0,    0,     // len 1368
  };
  EXPECT_EQ(header, expected);
  EXPECT_EQ(Bytes(d.begin() + 32, d.end()), Pattern(1368));
}

TEST_F(KcpFlushTest, TwoFullPushesGoInTwoDatagrams) {
  ASSERT_TRUE(kcp_.ReserveBytes(8));
  // nocwnd (the fourth argument 1) lets both segments go on the first flush. Each fills the mss,
  // so no two fit in one 1400-byte datagram.
  kcp_.NoDelay(-1, -1, -1, 1);
  ASSERT_EQ(kcp_.Send(Pattern(1368)), 0);
  ASSERT_EQ(kcp_.Send(Pattern(1368)), 0);
  kcp_.flush(false);
  ASSERT_EQ(cap_.datagrams.size(), 2u);
  for (const Bytes& d : cap_.datagrams) EXPECT_EQ(d.size(), 1400u);
  EXPECT_EQ(testing::ParseDatagram(cap_.datagrams[1], 8).at(0).sn, 1u);
}

TEST_F(KcpFlushTest, AcknowledgementBytesOnTheWire) {
  ASSERT_TRUE(kcp_.ReserveBytes(8));
  RawSeg push = Push(2);
  // A timestamp of its own, so the echoed ts in the ack can be traced to push 2.
  push.ts = 0x01020304;
  ASSERT_EQ(kcp_.Input(Datagram({Push(0), Push(1), push}), true, false), 0);
  // With nothing waiting to resend, flush returns the default 100 ms interval.
  ASSERT_EQ(kcp_.flush(false), 100u);
  ASSERT_EQ(cap_.datagrams.size(), 1u);
  const Bytes& d = cap_.datagrams[0];
  ASSERT_EQ(d.size(), 8u + 24u);  // acks for 0 and 1 are covered by una 3
  Bytes expected = {
      0x44, 0x33, 0x22, 0x11,  // conv
      82,   0,                 // cmd ack, frg 0
      29,   0,                 // wnd 32 - 3 queued
      0x04, 0x03, 0x02, 0x01,  // ts echoed from push 2
      2,    0,    0,    0,     // sn 2
      3,    0,    0,    0,     // una
      0,    0,    0,    0,     // len
  };
  EXPECT_EQ(Bytes(d.begin() + 8, d.end()), expected);
}

TEST_F(KcpFlushTest, PendingAcksShareOneDatagram) {
  ASSERT_TRUE(kcp_.ReserveBytes(8));
  // Out of order, so none is below rcv_nxt.
  ASSERT_EQ(kcp_.Input(Datagram({Push(3), Push(4), Push(5)}), true, false), 0);
  std::uint64_t out_segs = DefaultSnmp.OutSegs.load();
  // Three 24-byte acks share one datagram of 8 + 72 bytes and count as three outgoing segments.
  EXPECT_EQ(kcp_.flush(false), 100u);
  ASSERT_EQ(cap_.datagrams.size(), 1u);
  EXPECT_EQ(cap_.datagrams[0].size(), 8u + 72u);
  EXPECT_EQ(DefaultSnmp.OutSegs.load() - out_segs, 3u);

  cap_.datagrams.clear();
  // The first flush emptied the ack list, so the second flush sends nothing.
  EXPECT_EQ(kcp_.flush(false), 100u);
  EXPECT_TRUE(cap_.datagrams.empty());
}

TEST_F(KcpFlushTest, AcksBelowRcvNxtAreDroppedExceptTheLast) {
  ASSERT_EQ(
      kcp_.Input(Datagram({Push(0), Push(1), Push(2), Push(3), Push(4), Push(5)}), true, false), 0);
  kcp_.flush(false);
  cap_.datagrams.clear();
  ASSERT_EQ(kcp_.rcv_nxt, 6u);
  // rcv_nxt is now 6, so sn 9 is above it while 5 and 3 are below. All three are still queued for
  // acknowledgement.
  for (std::uint32_t sn : {9u, 5u, 3u}) ASSERT_EQ(kcp_.Input(Datagram({Push(sn)}), true, false), 0);
  ASSERT_EQ(kcp_.acklist.size(), 3u);
  kcp_.flush(false);
  auto segs = cap_.AllSegments();
  ASSERT_EQ(segs.size(), 2u);
  // sn 5 is dropped for being below rcv_nxt. sn 3 is below as well, but it is the last entry and
  // is kept.
  EXPECT_EQ(segs[0].sn, 9u);
  EXPECT_EQ(segs[1].sn, 3u);
  for (const RawSeg& s : segs) EXPECT_EQ(s.una, 6u);
}

TEST_F(KcpFlushTest, DatagramsNeverExceedTheMtu) {
  // 70 acks of 24 bytes with 8 reserved: 58 fill 1400 bytes exactly, 12 follow.
  ASSERT_TRUE(kcp_.ReserveBytes(8));
  // Widens the receive window to 256 so all 70 out-of-order pushes fall inside it. rcv_nxt stays
  // 0, so no ack is dropped.
  kcp_.WndSize(32, 256);
  for (std::uint32_t sn = 1; sn <= 70; ++sn)
    ASSERT_EQ(kcp_.Input(Datagram({Push(sn)}), true, false), 0);
  kcp_.flush(false);
  // (1400 - 8) / 24 = 58 acks fill the first datagram, and the remaining 12 go in the second.
  ASSERT_EQ(cap_.datagrams.size(), 2u);
  EXPECT_EQ(cap_.datagrams[0].size(), 1400u);
  EXPECT_EQ(cap_.datagrams[1].size(), 8u + 12u * 24u);
}

TEST_F(KcpFlushTest, FirstFlushOpensTheWindowSecondSendsOneSegment) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  kcp_.flush(false);
  EXPECT_TRUE(cap_.datagrams.empty());
  // After the first flush cwnd is 1, so the second flush moves exactly one segment from snd_queue
  // to snd_buf.
  EXPECT_EQ(kcp_.cwnd, 1u);
  EXPECT_EQ(kcp_.snd_queue.size(), 3u);
  kcp_.flush(false);
  auto segs = cap_.AllSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].sn, 0u);
  EXPECT_EQ(kcp_.snd_buf.size(), 1u);
  EXPECT_EQ(kcp_.snd_queue.size(), 2u);
  // WaitSnd counts both lists: 1 segment in flight plus 2 queued.
  EXPECT_EQ(kcp_.WaitSnd(), 3);
}

TEST_F(KcpFlushTest, FastRetransmit) {
  // Fast resend after 2 acks that skip a segment, with nocwnd on so both segments leave on the
  // first flush. nocwnd is then turned off, so the loss reaction changes the window.
  kcp_.NoDelay(-1, -1, 2, 1);
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  kcp_.flush(false);
  kcp_.NoDelay(-1, -1, -1, 0);
  std::uint32_t sent = ManualClock::Now();
  // Each ack for sn 1 passes over sn 0 and raises its fastack, so two acks reach the threshold of
  // 2.
  ASSERT_EQ(kcp_.Input(Datagram({Ack(1, sent), Ack(1, sent)}), true, false), 0);
  ASSERT_EQ(kcp_.snd_buf[0].fastack, 2u);
  cap_.datagrams.clear();

  Counters before = Counters::Now();
  // Advancing the clock by 3 ms shows that the resent copy carries a fresh timestamp.
  ManualClock::Advance(3);
  kcp_.flush(false);
  auto segs = cap_.AllSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].sn, 0u);
  EXPECT_EQ(segs[0].ts, sent + 3);
  EXPECT_EQ(kcp_.snd_buf[0].fastack, 0u);
  EXPECT_EQ(kcp_.snd_buf[0].xmit, 2u);
  Counters after = Counters::Now();
  EXPECT_EQ(after.fast - before.fast, 1u);
  EXPECT_EQ(after.retrans - before.retrans, 1u);
  EXPECT_EQ(after.lost - before.lost, 0u);
  EXPECT_EQ(kcp_.ssthresh, 2u);  // (snd_nxt - snd_una) / 2 = 1, at least 2
  // cwnd is ssthresh plus the fast-resend threshold, 2 + 2, and incr follows as cwnd * mss.
  EXPECT_EQ(kcp_.cwnd, 2u + 2u);
  EXPECT_EQ(kcp_.incr, 4u * kcp_.mss);
}

TEST_F(KcpFlushTest, EarlyRetransmitWithoutNewData) {
  // This time there is a single ack for sn 1, and no new data is queued. The resend of sn 0 is
  // then counted as early rather than fast.
  kcp_.NoDelay(-1, -1, -1, 1);
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  kcp_.flush(false);
  kcp_.NoDelay(-1, -1, -1, 0);
  ASSERT_EQ(kcp_.Input(Datagram({Ack(1, ManualClock::Now())}), true, false), 0);
  cap_.datagrams.clear();

  Counters before = Counters::Now();
  kcp_.flush(false);
  auto segs = cap_.AllSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].sn, 0u);
  Counters after = Counters::Now();
  EXPECT_EQ(after.early - before.early, 1u);
  EXPECT_EQ(after.retrans - before.retrans, 1u);
  // With fast retransmit off the threshold is 0xFFFFFFFF: cwnd = ssthresh - 1.
  EXPECT_EQ(kcp_.ssthresh, 2u);
  EXPECT_EQ(kcp_.cwnd, 1u);
}

TEST_F(KcpFlushTest, TimeoutRetransmitGrowsTheRto) {
  struct Case {
    int nodelay;
    std::uint32_t rto_after;
  };
  // With nodelay 0 the 200 ms rto doubles to 400; with nodelay 1 it grows by half, to 300.
  for (Case c : {Case{0, 400}, Case{1, 300}}) {
    SCOPED_TRACE(c.nodelay);
    Capture cap;
    // Each case gets a fresh engine, so it starts from the initial rto of 200.
    KCP k(kConv, cap.Sink());
    k.NoDelay(c.nodelay, -1, -1, -1);
    ASSERT_EQ(k.Send(Pattern(10)), 0);
    k.flush(false);
    // The first flush only opens cwnd; the second one sends.
    k.flush(false);
    ASSERT_EQ(cap.datagrams.size(), 1u);
    ASSERT_EQ(k.snd_buf[0].rto, 200u);

    // 199 ms is one short of the rto, so nothing is resent.
    ManualClock::Advance(199);
    k.flush(false);
    EXPECT_EQ(cap.datagrams.size(), 1u);

    Counters before = Counters::Now();
    ManualClock::Advance(1);
    k.flush(false);
    ASSERT_EQ(cap.datagrams.size(), 2u);
    EXPECT_EQ(k.snd_buf[0].rto, c.rto_after);
    EXPECT_EQ(k.snd_buf[0].resendts, ManualClock::Now() + c.rto_after);
    Counters after = Counters::Now();
    EXPECT_EQ(after.lost - before.lost, 1u);
    EXPECT_EQ(after.retrans - before.retrans, 1u);
    EXPECT_EQ(k.ssthresh, 2u);  // half of the effective window 1, at least 2
    EXPECT_EQ(k.cwnd, 1u);
    EXPECT_EQ(k.incr, k.mss);
  }
}

TEST_F(KcpFlushTest, FlushReturnsTimeToTheNextRetransmission) {
  // Interval 5000 with nocwnd, so the segment leaves on the first flush after Send.
  kcp_.NoDelay(-1, 5000, -1, 1);
  // Nothing is in flight, so flush returns the whole interval.
  EXPECT_EQ(kcp_.flush(false), 5000u);
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  // Now flush returns the earlier of the interval and the segment's resend time, which is 200 ms.
  EXPECT_EQ(kcp_.flush(false), 200u);
  ManualClock::Advance(150);
  // 150 ms later, the resend is 50 ms away.
  EXPECT_EQ(kcp_.flush(false), 50u);
  kcp_.NoDelay(-1, 20, -1, -1);
  // Once the interval is 20 ms, it is the smaller of the two values.
  EXPECT_EQ(kcp_.flush(false), 20u);
}

TEST_F(KcpFlushTest, DeadLinkIsRecordedAndSendingContinues) {
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  kcp_.flush(false);
  for (std::uint32_t n = 1; n <= 21; ++n) {
    SCOPED_TRACE(n);
    // Jumping straight to resendts makes every flush a timeout retransmission, so xmit rises by
    // one each time.
    if (n > 1) ManualClock::Set(kcp_.snd_buf[0].resendts);
    kcp_.flush(false);
    ASSERT_EQ(kcp_.snd_buf[0].xmit, n);
    // state becomes 0xFFFFFFFF from the twentieth transmission on, yet the segment keeps being
    // resent, 21 datagrams in all.
    EXPECT_EQ(kcp_.state, n >= 20 ? 0xFFFFFFFFu : 0u);
  }
  EXPECT_EQ(cap_.datagrams.size(), 21u);
}

TEST_F(KcpFlushTest, ZeroWindowProbingBacksOff) {
  RawSeg closed = Ack(0, 0);
  closed.cmd = kCmdWinReport;
  closed.wnd = 0;
  ASSERT_EQ(kcp_.Input(Datagram({closed}), true, false), 0);
  ASSERT_EQ(kcp_.rmt_wnd, 0u);

  kcp_.flush(false);  // arms the probe timer, sends nothing
  EXPECT_EQ(kcp_.probe_wait, 7000u);
  EXPECT_EQ(kcp_.ts_probe, ManualClock::Now() + 7000);
  EXPECT_TRUE(cap_.datagrams.empty());

  ManualClock::Advance(6999);
  kcp_.flush(false);
  EXPECT_TRUE(cap_.datagrams.empty());

  // Each probe waits half again as long as the last, truncated: 7000, 10500, 15750, 23625, 35437,
  // 53155, 79732 and 119598. After that the wait is capped at 120000.
  std::vector<std::uint32_t> spacing = {10500, 15750,  23625,  35437, 53155,
                                        79732, 119598, 120000, 120000};
  for (std::uint32_t want : spacing) {
    SCOPED_TRACE(want);
    ManualClock::Set(kcp_.ts_probe);
    cap_.datagrams.clear();
    kcp_.flush(false);
    auto segs = cap_.AllSegments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, kCmdWinProbe);
    EXPECT_EQ(kcp_.probe_wait, want);
    EXPECT_EQ(kcp_.ts_probe, ManualClock::Now() + want);
  }

  RawSeg open = closed;
  open.wnd = 16;
  ASSERT_EQ(kcp_.Input(Datagram({open}), true, false), 0);
  // A nonzero window from the peer clears both probe fields on the next flush.
  kcp_.flush(false);
  EXPECT_EQ(kcp_.probe_wait, 0u);
  EXPECT_EQ(kcp_.ts_probe, 0u);
}

TEST_F(KcpFlushTest, UpdateAckArithmetic) {
  struct Case {
    const char* name;
    int nodelay;
    std::vector<std::int32_t> samples;
    std::int32_t srtt, rttvar;
    std::uint32_t rto;
  };
  // A first sample sets srtt = rtt and rttvar = rtt / 2, and rto = srtt + max(interval, 4 *
  // rttvar). So 50 gives 50 + max(100, 100) = 150. Huge samples are capped at 60000, and the 5 ms
  // sample's 5 + max(10, 8) = 15 is raised to the no-delay minimum of 30.
  std::vector<Case> cases = {
      {"first sample", 0, {50}, 50, 25, 150},
      {"huge first sample", 0, {0x7FFFFFFF}, 0x7FFFFFFF, 0x3FFFFFFF, 60000},
      {"above the largest rto", 0, {70000}, 70000, 35000, 60000},
      {"raised to the no-delay minimum", 1, {5}, 5, 2, 30},
      {"below the expected range", 0, {100, 20}, 90, 50, 290},
      {"above it", 0, {100, 200}, 112, 62, 360},
  };
  // A second sample of 200 after 100 gives srtt = (7 * 100 + 200) / 8 = 112, rttvar = (3 * 50 +
  // 100) / 4 = 62 and rto = 112 + 248 = 360. A second sample of 20, far below srtt, leaves rttvar
  // at 50.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCP k(kConv, [](std::span<std::uint8_t>) {});
    k.NoDelay(c.nodelay, c.nodelay ? 10 : -1, -1, -1);
    for (std::int32_t rtt : c.samples) k.update_ack(rtt);
    EXPECT_EQ(k.rx_srtt, c.srtt);
    EXPECT_EQ(k.rx_rttvar, c.rttvar);
    EXPECT_EQ(k.rx_rto, c.rto);
  }
}

TEST_F(KcpFlushTest, UpdateFlushesOnTheIntervalAndResyncsAfterClockJumps) {
  const std::uint32_t t0 = ManualClock::Now();
  EXPECT_EQ(kcp_.Check(), t0);  // never updated: call now
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  kcp_.Update();  // first flush: opens cwnd only
  // Update schedules the next flush one interval after now.
  EXPECT_EQ(kcp_.ts_flush, t0 + 100);
  EXPECT_EQ(kcp_.Check(), t0 + 100);
  EXPECT_TRUE(cap_.datagrams.empty());

  ManualClock::Set(t0 + 50);
  // Halfway through the interval, Update does not flush.
  kcp_.Update();
  EXPECT_TRUE(cap_.datagrams.empty());
  EXPECT_EQ(kcp_.Check(), t0 + 100);

  ManualClock::Set(t0 + 100);
  kcp_.Update();
  EXPECT_EQ(cap_.datagrams.size(), 1u);
  EXPECT_EQ(kcp_.ts_flush, t0 + 200);
  EXPECT_EQ(kcp_.Check(), t0 + 200);  // the segment is due at t0 + 300

  // Late by more than one interval: the next flush is one interval from now.
  ManualClock::Set(t0 + 450);
  kcp_.Update();
  // At t0 + 450 the clock is 250 ms past the ts_flush of t0 + 200, more than one interval. So
  // ts_flush restarts at now + 100 instead of stepping to t0 + 300.
  EXPECT_EQ(kcp_.ts_flush, t0 + 550);
  EXPECT_EQ(cap_.datagrams.size(), 2u);  // the timeout retransmission

  struct Jump {
    const char* name;
    std::int64_t by;
  };
  for (Jump j :
       {Jump{"forward", 20000}, Jump{"backward", -20000}, Jump{"forward, exactly", 10000}}) {
    SCOPED_TRACE(j.name);
    // Jumps are measured from the scheduled flush, and the cast wraps a negative result into the
    // 32-bit clock.
    std::uint32_t now = static_cast<std::uint32_t>(kcp_.ts_flush + j.by);
    ManualClock::Set(now);
    std::uint32_t resends = kcp_.snd_buf[0].xmit;
    // After any of these jumps, Check asks for an update right away.
    EXPECT_EQ(kcp_.Check(), now);
    kcp_.Update();
    // In every case, Update resynchronises to one interval after the new time.
    EXPECT_EQ(kcp_.ts_flush, now + 100);
    // Exactly one flush ran: retransmitted once if the segment was due.
    EXPECT_LE(kcp_.snd_buf[0].xmit, resends + 1);
  }
}

TEST_F(KcpFlushTest, CheckReportsTheEarliestRetransmission) {
  kcp_.NoDelay(-1, 5000, -1, 1);
  // Calling Update first sets ts_flush, so Check reports timers instead of returning now.
  kcp_.Update();
  const std::uint32_t t0 = ManualClock::Now();
  ASSERT_EQ(kcp_.Send(Pattern(10)), 0);
  kcp_.flush(false);
  // The resend at t0 + 200 comes before the flush at t0 + 5000.
  EXPECT_EQ(kcp_.Check(), t0 + 200);
  ManualClock::Set(t0 + 200);
  EXPECT_EQ(kcp_.Check(), t0 + 200);  // due now
}

TEST_F(KcpFlushTest, NoDelaySettings) {
  struct Case {
    int nodelay, interval, resend, nc;
    std::uint32_t want_nodelay, want_interval, want_minrto;
    std::int32_t want_fastresend, want_nocwnd;
  };
  // interval is clamped to the range 10 to 5000, and nodelay 1 lowers the minimum rto to 30. An
  // argument of -1 leaves that setting at its default.
  std::vector<Case> cases = {
      {1, 5, 2, 1, 1, 10, 30, 2, 1},
      {-1, 6000, -1, -1, 0, 5000, 100, 0, 0},
      {0, 40, 0, 0, 0, 40, 100, 0, 0},
      {-1, -1, -1, -1, 0, 100, 100, 0, 0},
  };
  for (const Case& c : cases) {
    KCP k(kConv, [](std::span<std::uint8_t>) {});
    EXPECT_EQ(k.NoDelay(c.nodelay, c.interval, c.resend, c.nc), 0);
    EXPECT_EQ(k.nodelay, c.want_nodelay);
    EXPECT_EQ(k.interval, c.want_interval);
    EXPECT_EQ(k.rx_minrto, c.want_minrto);
    EXPECT_EQ(k.fastresend, c.want_fastresend);
    EXPECT_EQ(k.nocwnd, c.want_nocwnd);
    EXPECT_EQ(k.rx_rto, 200u);  // recomputed only by the next sample
  }
}

TEST_F(KcpFlushTest, WndSizeIgnoresNonPositiveArguments) {
  // Zero and negative arguments leave both windows at their default of 32.
  EXPECT_EQ(kcp_.WndSize(0, -5), 0);
  EXPECT_EQ(kcp_.snd_wnd, 32u);
  EXPECT_EQ(kcp_.rcv_wnd, 32u);
  EXPECT_EQ(kcp_.WndSize(1024, 2048), 0);
  EXPECT_EQ(kcp_.snd_wnd, 1024u);
  EXPECT_EQ(kcp_.rcv_wnd, 2048u);
}

TEST_F(KcpFlushTest, AdvertisedWindowSaturatesAtTheFieldWidth) {
  // A receive window of 70000, minus one queued segment, is still above 65535, so the 16-bit wnd
  // field saturates.
  kcp_.WndSize(0, 70000);
  ASSERT_EQ(kcp_.Input(Datagram({Push(0)}), true, false), 0);
  kcp_.flush(false);
  auto segs = cap_.AllSegments();
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(segs[0].wnd, 0xFFFF);
}

TEST_F(KcpFlushTest, MtuAndReserveRefusals) {
  struct Case {
    const char* name;
    int reserve;  // applied first (must succeed)
    int mtu;
    int want;
    std::uint32_t mtu_after, mss_after;
  };
  // mss = mtu - 24 - reserved must be at least 1. So 50 - 24 - 28 is refused while 50 - 24 - 25 =
  // 1 is accepted. An mtu below 50 or above 1500 is refused and leaves 1400 and 1376 in place.
  std::vector<Case> cases = {
      {"below 50", 0, 49, -1, 1400, 1376},       {"50 with 28 reserved", 28, 50, -1, 1400, 1348},
      {"50 with 25 reserved", 25, 50, 0, 50, 1}, {"above a pooled buffer", 0, 1501, -1, 1400, 1376},
      {"1500", 8, 1500, 0, 1500, 1468},          {"negative", 0, -1, -1, 1400, 1376},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCP k(kConv, [](std::span<std::uint8_t>) {});
    ASSERT_TRUE(k.ReserveBytes(c.reserve));
    EXPECT_EQ(k.SetMtu(c.mtu), c.want);
    EXPECT_EQ(k.mtu, c.mtu_after);
    EXPECT_EQ(k.mss, c.mss_after);
  }

  struct Reserve {
    int n;
    bool ok;
    std::uint32_t mss_after;
  };
  // At the default mtu of 1400, reserving 1376 would leave mss 0 and is refused, while 1375 leaves
  // 1.
  for (Reserve r : {Reserve{1376, false, 1376}, Reserve{1375, true, 1}, Reserve{-1, false, 1376},
                    Reserve{0, true, 1376}}) {
    SCOPED_TRACE(r.n);
    KCP k(kConv, [](std::span<std::uint8_t>) {});
    EXPECT_EQ(k.ReserveBytes(r.n), r.ok);
    EXPECT_EQ(k.mss, r.mss_after);
  }
}

TEST_F(KcpFlushTest, SegmentsQueuedBeforeTheMtuShrankStillGoOut) {
  kcp_.NoDelay(-1, -1, -1, 1);
  // 1376 bytes make one segment at the default mss. The segment stays whole after mss drops to 200
  // - 24 - 16 = 160.
  ASSERT_EQ(kcp_.Send(Pattern(1376)), 0);
  ASSERT_EQ(kcp_.Send(Pattern(20)), 0);
  ASSERT_EQ(kcp_.SetMtu(200), 0);
  ASSERT_TRUE(kcp_.ReserveBytes(16));
  kcp_.flush(false);
  ASSERT_EQ(cap_.datagrams.size(), 2u);
  auto first = testing::ParseDatagram(cap_.datagrams[0], 16);
  ASSERT_EQ(first.size(), 1u);
  // The old segment goes out alone, in a datagram larger than the new mtu.
  EXPECT_EQ(first[0].payload, Pattern(1376));
  EXPECT_LE(cap_.datagrams[1].size(), 200u);
}

TEST_F(KcpFlushTest, ReleaseTxReturnsEverySendBuffer) {
  std::int64_t start = XmitPool::Global().InUse();
  kcp_.NoDelay(-1, -1, -1, 1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(kcp_.Send(Pattern(100)), 0);
  // A send window of 2 (the 0 leaves the receive window as it is) keeps two segments in snd_buf
  // and three in snd_queue.
  kcp_.WndSize(2, 0);
  kcp_.flush(false);
  ASSERT_EQ(kcp_.snd_buf.size(), 2u);
  ASSERT_EQ(kcp_.Input(Datagram({Ack(1, ManualClock::Now())}), true, false), 0);
  EXPECT_EQ(kcp_.WaitSnd(), 5);
  EXPECT_EQ(XmitPool::Global().InUse(), start + 4);
  // ReleaseTX gives every buffer still held by the send side back to the pool.
  kcp_.ReleaseTX();
  EXPECT_EQ(kcp_.WaitSnd(), 0);
  EXPECT_EQ(XmitPool::Global().InUse(), start);
}

}  // namespace
}  // namespace ombrix::kcp
