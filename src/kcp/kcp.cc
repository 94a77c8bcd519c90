#include "ombrix/kcp/kcp.h"

#include <algorithm>
#include <cstring>

#include "ombrix/kcp/clock.h"
#include "ombrix/kcp/snmp.h"

namespace ombrix::kcp {

namespace {

std::uint8_t* put8(std::uint8_t* p, std::uint8_t v) {
  *p = v;
  return p + 1;
}
std::uint8_t* put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  return p + 2;
}
std::uint8_t* put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return p + 4;
}
std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void add(Snmp::Counter& c, std::uint64_t n) {
  if (n != 0) c.fetch_add(n);
}

// A new segment whose payload is a pooled buffer holding bytes.
segment newSegment(ByteView bytes) {
  segment seg;
  seg.data = xmitBuf(bytes.size());
  if (!bytes.empty()) std::memcpy(seg.data.data(), bytes.data(), bytes.size());
  return seg;
}

// Returns the payload buffer to the pool; a segment without data is left alone.
void delSegment(segment& seg) {
  seg.data.reset();
}

}  // namespace

std::uint8_t* segment::encode(std::uint8_t* ptr) const {
  ptr = put32(ptr, conv);
  ptr = put8(ptr, cmd);
  ptr = put8(ptr, frg);
  ptr = put16(ptr, wnd);
  ptr = put32(ptr, ts);
  ptr = put32(ptr, sn);
  ptr = put32(ptr, una);
  ptr = put32(ptr, static_cast<std::uint32_t>(data.size()));
  return ptr;
}

KCP::KCP(std::uint32_t conversation, Output out) : conv(conversation), output(std::move(out)) {
  resizeBuffer();
}

// The staging buffer holds a full datagram and, beyond it, room for one
// segment of the largest payload a pooled buffer can carry: segments queued
// before the MTU was lowered (or more head reserved) still fit, in a datagram
// of their own, instead of overrunning the buffer.
void KCP::resizeBuffer() {
  std::size_t need = std::max<std::size_t>(mtu, reserved + kHeaderSize + kXmitBufSize);
  buffer.assign(need, 0);
}

std::uint32_t KCP::wnd_unused() const {
  if (rcv_queue.size() < rcv_wnd) return rcv_wnd - static_cast<std::uint32_t>(rcv_queue.size());
  return 0;
}

int KCP::Send(ByteView data) {
  if (data.empty()) return -1;

  if (stream != 0 && !snd_queue.empty()) {
    segment& last = snd_queue.back();
    if (last.data.size() < mss) {
      std::size_t room = mss - last.data.size();
      std::size_t extend = std::min(room, data.size());
      std::size_t old = last.data.size();
      last.data.resize(old + extend);
      std::memcpy(last.data.data() + old, data.data(), extend);
      data = data.subspan(extend);
    }
    if (data.empty()) return 0;
  }

  std::size_t count = data.size() <= mss ? 1 : (data.size() + mss - 1) / mss;
  if (count > kMaxFragments) return -2;

  for (std::size_t i = 0; i < count; ++i) {
    std::size_t size = std::min<std::size_t>(mss, data.size());
    segment seg = newSegment(data.first(size));
    seg.frg = stream == 0 ? static_cast<std::uint8_t>(count - i - 1) : 0;
    snd_queue.push_back(std::move(seg));
    data = data.subspan(size);
  }
  return 0;
}

int KCP::PeekSize() const {
  if (rcv_queue.empty()) return -1;
  const segment& first = rcv_queue[0];
  if (first.frg == 0) return static_cast<int>(first.data.size());
  if (rcv_queue.size() < std::size_t{first.frg} + 1) return -1;
  std::size_t length = 0;
  for (const segment& seg : rcv_queue) {
    length += seg.data.size();
    if (seg.frg == 0) break;
  }
  return static_cast<int>(length);
}

int KCP::Recv(std::span<std::uint8_t> out) {
  int peeksize = PeekSize();
  if (peeksize < 0) return -1;
  if (static_cast<std::size_t>(peeksize) > out.size()) return -2;

  bool fast_recover = rcv_queue.size() >= rcv_wnd;

  std::size_t n = 0;
  std::size_t count = 0;
  for (segment& seg : rcv_queue) {
    std::memcpy(out.data() + n, seg.data.data(), seg.data.size());
    n += seg.data.size();
    ++count;
    std::uint8_t frg = seg.frg;
    delSegment(seg);
    if (frg == 0) break;
  }
  rcv_queue.remove_front(count);

  move_to_rcv_queue();

  if (fast_recover && rcv_queue.size() < rcv_wnd) probe |= kAskReport;
  return static_cast<int>(n);
}

// Moves the in-order head of rcv_buf to rcv_queue, as far as the window allows.
void KCP::move_to_rcv_queue() {
  std::size_t count = 0;
  for (segment& seg : rcv_buf) {
    if (seg.sn != rcv_nxt || rcv_queue.size() + count >= rcv_wnd) break;
    ++rcv_nxt;
    ++count;
  }
  if (count == 0) return;
  for (std::size_t i = 0; i < count; ++i) rcv_queue.push_back(std::move(rcv_buf[i]));
  rcv_buf.remove_front(count);
}

std::uint32_t KCP::parse_una(std::uint32_t una) {
  std::size_t count = 0;
  for (segment& seg : snd_buf) {
    if (_itimediff(una, seg.sn) <= 0) break;
    delSegment(seg);
    ++count;
  }
  if (count > 0) {
    snd_buf.remove_front(count);
    earliestExact = false;
  }
  return static_cast<std::uint32_t>(count);
}

void KCP::shrink_buf() {
  snd_una = snd_buf.empty() ? snd_nxt : snd_buf.front().sn;
}

void KCP::parse_ack(std::uint32_t sn) {
  if (_itimediff(sn, snd_una) < 0 || _itimediff(sn, snd_nxt) >= 0) return;
  for (segment& seg : snd_buf) {
    if (sn == seg.sn) {
      // Only marked: leaving it in place spares shifting everything behind it.
      seg.acked = 1;
      delSegment(seg);
      earliestExact = false;
      break;
    }
    if (_itimediff(sn, seg.sn) < 0) break;
  }
}

void KCP::parse_fastack(std::uint32_t sn, std::uint32_t ts) {
  if (_itimediff(sn, snd_una) < 0 || _itimediff(sn, snd_nxt) >= 0) return;
  for (segment& seg : snd_buf) {
    if (_itimediff(sn, seg.sn) < 0) break;
    // Segments sent again after the acknowledged one left are not counted.
    if (sn != seg.sn && _itimediff(seg.ts, ts) <= 0) {
      ++seg.fastack;
      resendScan = true;
    }
  }
}

bool KCP::parse_data(const segment& hdr, ByteView payload) {
  std::uint32_t sn = hdr.sn;
  if (_itimediff(sn, rcv_nxt + rcv_wnd) >= 0 || _itimediff(sn, rcv_nxt) < 0) return true;

  bool repeat = false;
  std::size_t insert_idx = 0;
  for (std::size_t i = rcv_buf.size(); i > 0; --i) {
    const segment& seg = rcv_buf[i - 1];
    if (seg.sn == sn) {
      repeat = true;
      break;
    }
    if (_itimediff(sn, seg.sn) > 0) {
      insert_idx = i;
      break;
    }
  }

  if (!repeat) {
    segment seg = newSegment(payload);
    seg.conv = hdr.conv;
    seg.cmd = hdr.cmd;
    seg.frg = hdr.frg;
    seg.wnd = hdr.wnd;
    seg.ts = hdr.ts;
    seg.sn = hdr.sn;
    seg.una = hdr.una;
    rcv_buf.insert(insert_idx, std::move(seg));
  }

  move_to_rcv_queue();
  return repeat;
}

int KCP::Input(ByteView data, bool regular, bool ackNoDelay) {
  std::uint32_t prev_una = snd_una;
  if (data.size() < kHeaderSize) return -1;

  std::uint32_t latest = 0;
  bool ack_seen = false;
  bool window_slides = false;  // una removed segments from snd_buf
  std::uint64_t inSegs = 0;

  while (data.size() >= kHeaderSize) {
    const std::uint8_t* p = data.data();
    segment hdr;
    hdr.conv = get32(p);
    if (hdr.conv != conv) return -1;
    hdr.cmd = p[4];
    hdr.frg = p[5];
    hdr.wnd = get16(p + 6);
    hdr.ts = get32(p + 8);
    hdr.sn = get32(p + 12);
    hdr.una = get32(p + 16);
    std::uint32_t length = get32(p + 20);
    data = data.subspan(kHeaderSize);

    // No sender's segment exceeds a pooled buffer; a longer one could not be
    // stored, so it is rejected as malformed.
    if (data.size() < length || length > kXmitBufSize) return -2;
    if (hdr.cmd < kCmdPush || hdr.cmd > kCmdWinReport) return -3;

    // Window updates are trusted only from datagrams received directly.
    if (regular) rmt_wnd = hdr.wnd;
    if (parse_una(hdr.una) > 0) window_slides = true;
    shrink_buf();

    switch (hdr.cmd) {
      case kCmdAck:
        parse_ack(hdr.sn);
        parse_fastack(hdr.sn, hdr.ts);
        ack_seen = true;
        latest = hdr.ts;
        break;
      case kCmdPush: {
        bool repeat = true;
        if (_itimediff(hdr.sn, rcv_nxt + rcv_wnd) < 0) {
          ack_push(hdr.sn, hdr.ts);
          if (_itimediff(hdr.sn, rcv_nxt) >= 0) repeat = parse_data(hdr, data.first(length));
        }
        if (regular && repeat) add(DefaultSnmp.RepeatSegs, 1);
        break;
      }
      case kCmdWinProbe:
        probe |= kAskReport;
        break;
      default:  // window report: the window was taken above
        break;
    }

    ++inSegs;
    data = data.subspan(length);
  }
  add(DefaultSnmp.InSegs, inSegs);

  // Rebuilt datagrams never produce round-trip samples.
  if (ack_seen && regular) {
    std::int32_t rtt = _itimediff(currentMs(), latest);
    if (rtt >= 0) update_ack(rtt);
  }

  if (nocwnd == 0 && _itimediff(snd_una, prev_una) > 0 && cwnd < rmt_wnd) {
    if (cwnd < ssthresh) {
      ++cwnd;
      incr += mss;
    } else {
      if (incr < mss) incr = mss;
      incr += (mss * mss) / incr + mss / 16;
      if ((cwnd + 1) * mss <= incr) cwnd = mss > 0 ? (incr + mss - 1) / mss : incr + mss - 1;
    }
    if (cwnd > rmt_wnd) {
      cwnd = rmt_wnd;
      incr = rmt_wnd * mss;
    }
  }

  if (window_slides) {
    flush(false);  // queued data may go out now
  } else if (ackNoDelay && !acklist.empty()) {
    flush(true);
  }
  return 0;
}

std::uint32_t KCP::flush(bool ackOnly) {
  segment seg;
  seg.conv = conv;
  seg.cmd = kCmdAck;
  // The header field is 16 bits; a larger window is reported as the most it can say.
  seg.wnd = static_cast<std::uint16_t>(std::min<std::uint32_t>(wnd_unused(), 0xFFFF));
  seg.una = rcv_nxt;

  std::uint8_t* const base = buffer.data();
  std::uint8_t* ptr = base + reserved;
  std::uint64_t outSegs = 0;  // headers written, counted once at the end
  auto put = [&](const segment& s) {
    ptr = s.encode(ptr);
    ++outSegs;
  };
  auto used = [&] { return static_cast<std::size_t>(ptr - base); };
  // A segment larger than the MTU (queued before it was lowered) goes out in
  // a datagram of its own rather than after an empty head.
  auto fit = [&](std::size_t space) {
    if (used() > reserved && used() + space > mtu) {
      output(std::span<std::uint8_t>(base, used()));
      ptr = base + reserved;
    }
  };
  auto drain = [&] {
    if (used() > reserved) output(std::span<std::uint8_t>(base, used()));
    add(DefaultSnmp.OutSegs, outSegs);
  };

  // Acknowledgements below rcv_nxt are covered by una; the last one is always
  // written so the peer hears the freshest timestamp.
  for (std::size_t i = 0; i < acklist.size(); ++i) {
    fit(kHeaderSize);
    const ackItem& ack = acklist[i];
    if (_itimediff(ack.sn, rcv_nxt) >= 0 || i + 1 == acklist.size()) {
      seg.sn = ack.sn;
      seg.ts = ack.ts;
      put(seg);
    }
  }
  acklist.clear();

  if (ackOnly) {
    drain();
    return interval;
  }

  // Probe a zero window with growing spacing.
  if (rmt_wnd == 0) {
    std::uint32_t current = currentMs();
    if (probe_wait == 0) {
      probe_wait = kProbeInit;
      ts_probe = current + probe_wait;
    } else if (_itimediff(current, ts_probe) >= 0) {
      if (probe_wait < kProbeInit) probe_wait = kProbeInit;
      probe_wait += probe_wait / 2;
      if (probe_wait > kProbeLimit) probe_wait = kProbeLimit;
      ts_probe = current + probe_wait;
      probe |= kAskProbe;
    }
  } else {
    ts_probe = 0;
    probe_wait = 0;
  }

  if (probe & kAskProbe) {
    seg.cmd = kCmdWinProbe;
    fit(kHeaderSize);
    put(seg);
  }
  if (probe & kAskReport) {
    seg.cmd = kCmdWinReport;
    fit(kHeaderSize);
    put(seg);
  }
  probe = 0;

  std::uint32_t w = std::min(snd_wnd, rmt_wnd);
  if (nocwnd == 0) w = std::min(cwnd, w);

  std::size_t new_segs = 0;
  for (segment& newseg : snd_queue) {
    if (_itimediff(snd_nxt, snd_una + w) >= 0) break;
    newseg.conv = conv;
    newseg.cmd = kCmdPush;
    newseg.sn = snd_nxt++;
    snd_buf.push_back(std::move(newseg));
    ++new_segs;
  }
  if (new_segs > 0) snd_queue.remove_front(new_segs);

  std::uint32_t resent = fastresend > 0 ? static_cast<std::uint32_t>(fastresend) : 0xFFFFFFFF;

  std::uint32_t current = currentMs();
  std::uint32_t minrto = interval;
  std::uint64_t change = 0, lostSegs = 0, fastRetransSegs = 0, earlyRetransSegs = 0;

  // The segments sent before need nothing until the earliest of their resend
  // times; while that lies ahead, only the newly numbered segments are
  // visited and it stands for the others in minrto. Once some of them have
  // been acknowledged it is only a lower bound, good enough while it lies at
  // least an interval ahead (minrto is then interval whatever the true value).
  const std::size_t sent = snd_buf.size() - new_segs;
  std::size_t first = 0;
  bool pending = false;  // a visited or skipped segment awaits its acknowledgement
  bool exact = true;     // earliest is the true minimum, not a lower bound
  std::uint32_t earliest = 0;
  if (!resendScan) {
    const std::int32_t d = _itimediff(earliestResend, current);
    if (!earliestKnown) {
      first = sent;
    } else if (d > 0 && (earliestExact || static_cast<std::uint32_t>(d) >= interval)) {
      first = sent;
      pending = true;
      exact = earliestExact;
      earliest = earliestResend;
      if (static_cast<std::uint32_t>(d) < minrto) minrto = static_cast<std::uint32_t>(d);
    }
  }
  bool fastackLeft = false;

  for (std::size_t i = first; i < snd_buf.size(); ++i) {
    segment& s = snd_buf[i];
    if (s.acked == 1) continue;
    bool needsend = false;
    if (s.xmit == 0) {
      needsend = true;
      s.rto = rx_rto;
      s.resendts = current + s.rto;
    } else if (s.fastack >= resent) {
      needsend = true;
      s.fastack = 0;
      s.rto = rx_rto;
      s.resendts = current + s.rto;
      ++change;
      ++fastRetransSegs;
    } else if (s.fastack > 0 && new_segs == 0) {
      needsend = true;
      s.fastack = 0;
      s.rto = rx_rto;
      s.resendts = current + s.rto;
      ++change;
      ++earlyRetransSegs;
    } else if (_itimediff(current, s.resendts) >= 0) {
      needsend = true;
      s.rto += nodelay == 0 ? rx_rto : rx_rto / 2;
      s.fastack = 0;
      s.resendts = current + s.rto;
      ++lostSegs;
    }

    if (needsend) {
      current = currentMs();
      ++s.xmit;
      s.ts = current;
      s.wnd = seg.wnd;
      s.una = seg.una;
      std::size_t need = kHeaderSize + s.data.size();
      fit(need);
      put(s);
      if (s.data) std::memcpy(ptr, s.data.data(), s.data.size());
      ptr += s.data.size();
      if (s.xmit >= dead_link) state = 0xFFFFFFFF;
    }

    std::int32_t d = _itimediff(s.resendts, current);
    if (d > 0 && static_cast<std::uint32_t>(d) < minrto) minrto = static_cast<std::uint32_t>(d);

    if (!pending || _itimediff(s.resendts, earliest) < 0) {
      earliest = s.resendts;  // below every segment not visited
      exact = true;
    }
    pending = true;
    if (s.fastack > 0) fastackLeft = true;
  }
  // A segment still counting fast acks may be sent before its resend time,
  // so the next flush visits them all again.
  resendScan = fastackLeft;
  earliestKnown = pending;
  earliestExact = exact;
  earliestResend = earliest;

  drain();

  add(DefaultSnmp.LostSegs, lostSegs);
  add(DefaultSnmp.FastRetransSegs, fastRetransSegs);
  add(DefaultSnmp.EarlyRetransSegs, earlyRetransSegs);
  add(DefaultSnmp.RetransSegs, lostSegs + fastRetransSegs + earlyRetransSegs);

  if (nocwnd == 0) {
    if (change > 0) {
      std::uint32_t inflight = snd_nxt - snd_una;
      ssthresh = std::max(inflight / 2, kMinSsthresh);
      cwnd = ssthresh + resent;
      incr = cwnd * mss;
    }
    if (lostSegs > 0) {
      ssthresh = std::max(w / 2, kMinSsthresh);
      cwnd = 1;
      incr = mss;
    }
    if (cwnd < 1) {
      cwnd = 1;
      incr = mss;
    }
  }
  return minrto;
}

void KCP::update_ack(std::int32_t rtt) {
  if (rx_srtt == 0) {
    rx_srtt = rtt;
    rx_rttvar = rtt >> 1;
  } else {
    std::int32_t delta = rtt - rx_srtt;
    rx_srtt += delta >> 3;
    if (delta < 0) delta = -delta;
    if (rtt < rx_srtt - rx_rttvar) {
      // A sample below the expected range gets an eighth of the usual weight.
      rx_rttvar += (delta - rx_rttvar) >> 5;
    } else {
      rx_rttvar += (delta - rx_rttvar) >> 2;
    }
  }
  // Widened so that a huge (peer-supplied) sample cannot wrap to a tiny RTO.
  std::uint64_t rto =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(rx_srtt)) +
      std::max<std::uint64_t>(interval, std::uint64_t{static_cast<std::uint32_t>(rx_rttvar)} << 2);
  rx_rto = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(rx_minrto, rto), kMaxRto));
}

void KCP::Update() {
  std::uint32_t current = currentMs();
  if (updated == 0) {
    updated = 1;
    ts_flush = current;
  }

  std::int32_t slap = _itimediff(current, ts_flush);
  if (slap >= 10000 || slap < -10000) {
    ts_flush = current;
    slap = 0;
  }

  if (slap >= 0) {
    ts_flush += interval;
    if (_itimediff(current, ts_flush) >= 0) ts_flush = current + interval;
    flush(false);
  }
}

std::uint32_t KCP::Check() const {
  std::uint32_t current = currentMs();
  if (updated == 0) return current;

  std::uint32_t t = ts_flush;
  if (_itimediff(current, t) >= 10000 || _itimediff(current, t) < -10000) t = current;
  if (_itimediff(current, t) >= 0) return current;

  std::int32_t tm_flush = _itimediff(t, current);
  std::int32_t tm_packet = 0x7FFFFFFF;
  for (const segment& seg : snd_buf) {
    std::int32_t diff = _itimediff(seg.resendts, current);
    if (diff <= 0) return current;
    tm_packet = std::min(tm_packet, diff);
  }

  std::uint32_t minimal = static_cast<std::uint32_t>(std::min(tm_packet, tm_flush));
  minimal = std::min(minimal, interval);
  return current + minimal;
}

int KCP::NoDelay(int nodelay_mode, int interval_ms, int resend, int nc) {
  if (nodelay_mode >= 0) {
    nodelay = static_cast<std::uint32_t>(nodelay_mode);
    rx_minrto = nodelay_mode != 0 ? kMinRtoNoDelay : kMinRto;
  }
  if (interval_ms >= 0) interval = static_cast<std::uint32_t>(std::clamp(interval_ms, 10, 5000));
  if (resend >= 0) fastresend = resend;
  if (nc >= 0) nocwnd = nc;
  return 0;
}

int KCP::WndSize(int sndwnd, int rcvwnd) {
  if (sndwnd > 0) snd_wnd = static_cast<std::uint32_t>(sndwnd);
  if (rcvwnd > 0) rcv_wnd = static_cast<std::uint32_t>(rcvwnd);
  return 0;
}

int KCP::SetMtu(int new_mtu) {
  // Above a pooled buffer, a full segment payload could not be held.
  if (new_mtu < static_cast<int>(kMinMtu) || new_mtu > static_cast<int>(kXmitBufSize)) return -1;
  if (std::int64_t{reserved} >= std::int64_t{new_mtu} - kHeaderSize) return -1;
  mtu = static_cast<std::uint32_t>(new_mtu);
  mss = mtu - kHeaderSize - reserved;
  resizeBuffer();
  return 0;
}

bool KCP::ReserveBytes(int n) {
  if (n < 0 || std::int64_t{n} >= std::int64_t{mtu} - kHeaderSize) return false;
  reserved = static_cast<std::uint32_t>(n);
  mss = mtu - kHeaderSize - reserved;
  resizeBuffer();
  return true;
}

void KCP::ReleaseTX() {
  for (segment& seg : snd_queue) delSegment(seg);
  for (segment& seg : snd_buf) delSegment(seg);
  snd_queue.release();
  snd_buf.release();
  resendScan = true;
}

}  // namespace ombrix::kcp
