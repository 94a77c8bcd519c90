// Feeds the FEC decoder arbitrary shard sequences: raw bytes, and shards with
// plausible headers (data or parity flags, seqids near the 32-bit wrap, odd
// lengths), while the clock jumps. Checks that nothing crashes or reads out
// of bounds and that every pooled buffer is back once the decoder is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ombrix/kcp/clock.h"
#include "ombrix/kcp/fec.h"
#include "ombrix/kcp/xmit_buf.h"

namespace {

std::uint32_t fakeNow = 0;
std::uint32_t FakeClock() {
  return fakeNow;
}

class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool empty() const { return n_ == 0; }
  std::uint8_t byte() { return n_ ? (--n_, *d_++) : 0; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }
  std::size_t take(std::uint8_t* out, std::size_t want) {
    const std::size_t n = want < n_ ? want : n_;
    std::memcpy(out, d_, n);
    d_ += n;
    n_ -= n;
    return n;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix::kcp;
  SetClockOverride(&FakeClock);
  const std::int64_t inUse = XmitPool::Global().InUse();
  {
    Input in(data, size);
    const int d = 1 + in.byte() % 12, p = 1 + in.byte() % 4;
    const int s = d + p;
    const std::uint32_t base = in.u32();  // often near the wrap with a little luck
    auto dec = newFECDecoder(d, p);
    if (!dec) std::abort();
    std::vector<Buf> kept;
    std::uint8_t pkt[kXmitBufSize + 8];
    while (!in.empty()) {
      const std::uint8_t op = in.byte();
      std::size_t len = 0;
      switch (op % 4) {
        case 0: {  // raw bytes
          len = in.byte() | (in.byte() << 8);
          len %= kXmitBufSize + 8;
          std::memset(pkt, 0, len);
          in.take(pkt, len);
          break;
        }
        case 1:
        case 2: {  // a shard with a header that fits the group layout
          const std::uint32_t seqid = base + in.byte();
          const bool parity = static_cast<int>(seqid % static_cast<std::uint32_t>(s)) >= d;
          len = 8 + in.byte() % 64 * (op % 8 == 2 ? 23 : 1);
          std::memset(pkt, 0, len);
          for (int i = 0; i < 4; ++i) pkt[i] = static_cast<std::uint8_t>(seqid >> (8 * i));
          pkt[4] = parity ? 0xF2 : 0xF1;
          if (op & 0x40) pkt[4] ^= 0x03;  // a flag that contradicts the position
          in.take(pkt + 6, len - 6);
          break;
        }
        case 3:  // time passes
          fakeNow += in.u32() % 70000;
          continue;
      }
      auto out = dec->decode({pkt, len});
      for (auto& b : out) {
        if (b.size() > kXmitBufSize) std::abort();
        if (op & 0x80) kept.push_back(std::move(b));  // held past the decoder's end
      }
      if (op == 0xFF) dec->release();
    }
    dec.reset();
  }
  if (XmitPool::Global().InUse() != inUse) std::abort();
  return 0;
}
