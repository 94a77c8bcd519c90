// Feeds arbitrary datagrams to the engine's Input, interleaved with sends,
// receives and flushes, starting from sequence numbers anywhere (including
// just below the 32-bit wrap). No input may crash it, and every pooled buffer
// must be back once the engine is gone.
//
// Layout: conv u32 | flags u8 | base sn u32 | records of (op u8, len u16, bytes)
//   flags: 1 stream, 2 no-delay, 4 no congestion window, 8 small receive window,
//          16 shrink the MTU and reserve a head after data is queued
//   op:    1 regular, 2 ackNoDelay, 4 send a message, bits 3.. clock advance (x10 ms)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ombrix/kcp/clock.h"
#include "ombrix/kcp/kcp.h"
#include "ombrix/kcp/xmit_buf.h"

namespace {

std::uint32_t now_ms = 0;
std::uint32_t FuzzClock() {
  return now_ms;
}

std::uint32_t Get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

void Run(std::span<const std::uint8_t> in) {
  using namespace ombrix::kcp;
  if (in.size() < 9) return;
  const std::uint32_t conv = Get32(in.data());
  const std::uint8_t flags = in[4];
  const std::uint32_t base = Get32(in.data() + 5);
  in = in.subspan(9);

  now_ms = base ^ 0x5A5A5A5A;  // the clock starts anywhere too
  // Datagrams stay within the MTU, except a segment queued before it shrank.
  std::size_t limit = kDefaultMtu;
  KCP k(conv, [&limit](std::span<std::uint8_t> d) {
    if (d.empty() || d.size() > limit) std::abort();
  });
  k.snd_una = k.snd_nxt = k.rcv_nxt = base;
  k.stream = flags & 1;
  k.NoDelay(flags & 2 ? 1 : 0, 10, 2, flags & 4 ? 1 : 0);
  if (flags & 8) k.WndSize(4, 4);

  std::vector<std::uint8_t> msg(3000, 0xAB);
  std::vector<std::uint8_t> recv(64 * 1024);
  k.Send(std::span(msg).first(100));
  k.Send(std::span(msg).first(2000));
  if (flags & 16) {
    k.SetMtu(static_cast<int>(60 + base % 400));
    k.ReserveBytes(static_cast<int>(base % 32));
    limit = k.reserved + kHeaderSize + kXmitBufSize;
  }
  k.flush(false);
  k.flush(false);

  while (in.size() >= 3) {
    const std::uint8_t op = in[0];
    std::size_t len = std::size_t{in[1]} | (std::size_t{in[2]} << 8);
    in = in.subspan(3);
    if (len > in.size()) len = in.size();
    int r = k.Input(in.first(len), (op & 1) != 0, (op & 2) != 0);
    if (r > 0 || r < -3) std::abort();
    in = in.subspan(len);

    if (op & 4) k.Send(std::span(msg).first(1 + len % msg.size()));
    now_ms += static_cast<std::uint32_t>(op >> 3) * 10;
    // A short buffer first: refusals must consume nothing.
    int peek = k.PeekSize();
    if (peek > 0 && k.Recv(std::span(recv).first(static_cast<std::size_t>(peek) - 1)) != -2) {
      std::abort();
    }
    while (k.Recv(recv) >= 0) {
    }
    k.Update();
    k.Check();
  }
  k.ReleaseTX();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ombrix::kcp::SetClockOverride(&FuzzClock);
  const std::int64_t in_use = ombrix::kcp::XmitPool::Global().InUse();
  Run(std::span<const std::uint8_t>(data, size));
  if (ombrix::kcp::XmitPool::Global().InUse() != in_use) std::abort();
  return 0;
}
