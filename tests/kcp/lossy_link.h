// Test harness for the engine: a hand-driven clock, raw segment building, and
// an in-process link between two engines that loses, reorders and duplicates
// datagrams under a seeded random source.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <random>
#include <span>
#include <vector>

#include "ombrix/base/bytes.h"
#include "ombrix/kcp/clock.h"
#include "ombrix/kcp/kcp.h"

namespace ombrix::kcp::testing {

// n bytes of a recognisable pattern; different seeds give different bytes.
inline Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Replaces the transport clock with a counter the test advances by hand.
class ManualClock {
 public:
  explicit ManualClock(std::uint32_t start = 1000) {
    now_.store(start);
    SetClockOverride(&Read);
  }
  ~ManualClock() { SetClockOverride(nullptr); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  static void Advance(std::uint32_t ms) { now_.fetch_add(ms); }
  static void Set(std::uint32_t ms) { now_.store(ms); }
  static std::uint32_t Now() { return now_.load(); }

 private:
  static std::uint32_t Read() { return now_.load(); }
  static inline std::atomic<std::uint32_t> now_{0};
};

// One raw segment: 24-byte little-endian header followed by the payload.
struct RawSeg {
  std::uint32_t conv = 0;
  std::uint8_t cmd = kCmdPush;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 32;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  Bytes payload;
  // Overrides the len field when set (for malformed headers).
  std::int64_t len = -1;

  void AppendTo(Bytes& out) const {
    auto put = [&out](std::uint64_t v, int width) {
      for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(conv, 4);
    put(cmd, 1);
    put(frg, 1);
    put(wnd, 2);
    put(ts, 4);
    put(sn, 4);
    put(una, 4);
    put(len >= 0 ? static_cast<std::uint64_t>(len) : payload.size(), 4);
    out.insert(out.end(), payload.begin(), payload.end());
  }
};

inline Bytes Datagram(std::initializer_list<RawSeg> segs) {
  Bytes out;
  for (const RawSeg& s : segs) s.AppendTo(out);
  return out;
}

// Parses the segments of one datagram (after skip head bytes); the test fails
// loudly through the returned list being short if the bytes are malformed.
inline std::vector<RawSeg> ParseDatagram(ByteView d, std::size_t skip = 0) {
  auto get = [](const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
  };
  std::vector<RawSeg> segs;
  d = d.subspan(std::min(skip, d.size()));
  while (d.size() >= kHeaderSize) {
    RawSeg s;
    const std::uint8_t* p = d.data();
    s.conv = static_cast<std::uint32_t>(get(p, 4));
    s.cmd = p[4];
    s.frg = p[5];
    s.wnd = static_cast<std::uint16_t>(get(p + 6, 2));
    s.ts = static_cast<std::uint32_t>(get(p + 8, 4));
    s.sn = static_cast<std::uint32_t>(get(p + 12, 4));
    s.una = static_cast<std::uint32_t>(get(p + 16, 4));
    std::uint64_t len = get(p + 20, 4);
    d = d.subspan(kHeaderSize);
    if (len > d.size()) break;
    s.payload.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(len));
    d = d.subspan(len);
    segs.push_back(std::move(s));
  }
  return segs;
}

// Collects every datagram an engine outputs.
struct Capture {
  std::vector<Bytes> datagrams;
  KCP::Output Sink() {
    return [this](std::span<std::uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); };
  }
  std::vector<RawSeg> AllSegments(std::size_t skip = 0) const {
    std::vector<RawSeg> all;
    for (const Bytes& d : datagrams) {
      auto segs = ParseDatagram(d, skip);
      all.insert(all.end(), segs.begin(), segs.end());
    }
    return all;
  }
};

// A one-way link with loss, duplication and reordering, delivered when the test
// says so. Datagrams are copied at send time, as a socket would.
class LossyLink {
 public:
  struct Params {
    double loss = 0;       // probability a datagram is dropped
    double duplicate = 0;  // probability a delivered datagram arrives twice
    double reorder = 0;    // probability a datagram is held back behind later ones
  };

  LossyLink(Params p, std::uint32_t seed) : p_(p), rng_(seed) {}

  KCP::Output Sink() {
    return [this](std::span<std::uint8_t> d) { Push(Bytes(d.begin(), d.end())); };
  }

  void Push(Bytes d) {
    if (Chance(p_.loss)) return;
    if (Chance(p_.duplicate)) inflight_.push_back(d);
    if (Chance(p_.reorder) && !inflight_.empty()) {
      std::uniform_int_distribution<std::size_t> pos(0, inflight_.size() - 1);
      inflight_.insert(inflight_.begin() + static_cast<std::ptrdiff_t>(pos(rng_)), std::move(d));
    } else {
      inflight_.push_back(std::move(d));
    }
  }

  // Hands every queued datagram to the receiving engine.
  void DeliverTo(KCP& to) {
    std::deque<Bytes> batch;
    batch.swap(inflight_);
    for (const Bytes& d : batch) to.Input(d, true, false);
  }

  bool Empty() const { return inflight_.empty(); }

 private:
  bool Chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  Params p_;
  std::mt19937 rng_;
  std::deque<Bytes> inflight_;
};

}  // namespace ombrix::kcp::testing
