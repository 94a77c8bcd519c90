// Feeds arbitrary datagrams to a session's packetInput: raw bytes, datagrams
// behind a well-formed FEC header with arbitrary seqids and flags, truncated
// cipher headers and correctly sealed cipher datagrams whose content is
// arbitrary. No input may crash the session; afterwards it must still
// deliver a real message, and once it is gone every pooled buffer must be
// back.
//
// Layout: flags u8 | records of (op u8, len u16, bytes)
//   flags: 1 cipher, 2 FEC 10+3 (else none), 4 FEC 2+1 on top, 8 stream mode
//   op & 3: 0 raw datagram, 1 behind an FEC header (seqid from the bytes,
//           flag data or parity from op bit 2), 2 cut to below the cipher
//           header, 3 sealed with a valid checksum (cipher sessions)
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <isa-l/crc.h>

#include "../tests/kcp/test_cipher.h"
#include "ombrix/kcp/fec.h"
#include "ombrix/kcp/kcp.h"
#include "ombrix/kcp/session.h"
#include "ombrix/kcp/udp_socket.h"
#include "ombrix/kcp/xmit_buf.h"

namespace {

using namespace ombrix;
using namespace ombrix::kcp;

constexpr std::uint32_t kConv = 0x01020304;

void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Prepends the cipher header (when the session has a cipher), sealing it as
// a real sender would.
Bytes Seal(Bytes body, BlockCrypt* cipher) {
  if (cipher == nullptr) return body;
  Bytes d(cryptHeaderSize, 0x11);
  d.insert(d.end(), body.begin(), body.end());
  const std::uint32_t crc =
      crc32_gzip_refl(0, d.data() + cryptHeaderSize, d.size() - cryptHeaderSize);
  for (int i = 0; i < 4; ++i)
    d[static_cast<std::size_t>(nonceSize + i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  cipher->Encrypt(d, d);
  return d;
}

Bytes FecData(std::uint32_t seqid, std::uint16_t flag, ByteView rest, bool withSize) {
  Bytes b;
  Put32(b, seqid);
  b.push_back(static_cast<std::uint8_t>(flag));
  b.push_back(static_cast<std::uint8_t>(flag >> 8));
  if (withSize) {
    const auto size = static_cast<std::uint16_t>(rest.size() + 2);
    b.push_back(static_cast<std::uint8_t>(size));
    b.push_back(static_cast<std::uint8_t>(size >> 8));
  }
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

struct Endpoints {
  std::shared_ptr<UdpSocket> sink;  // the session's remote; never read
  UdpAddr sinkAddr;
  Endpoints() {
    sink = UdpSocket::Bind(ResolveUDPAddr("127.0.0.1:0").first).first;
    if (!sink) std::abort();
    sinkAddr = sink->LocalAddr();
  }
};

void Run(std::span<const std::uint8_t> in) {
  static Endpoints ep;
  if (in.empty()) return;
  const std::uint8_t flags = in[0];
  in = in.subspan(1);
  std::shared_ptr<testing::XorCipher> cipher;
  if (flags & 1) cipher = std::make_shared<testing::XorCipher>();
  const int ds = (flags & 2) ? ((flags & 4) ? 2 : 10) : 0;
  const int ps = (flags & 2) ? ((flags & 4) ? 1 : 3) : 0;

  auto [sock, err] = UdpSocket::Open(AF_INET);
  if (err) std::abort();
  auto s = newUDPSession(kConv, ds, ps, nullptr, sock, true, ep.sinkAddr, cipher);
  if (flags & 8) s->SetStreamMode(true);

  std::uint32_t seq = 0;
  while (in.size() >= 3) {
    const std::uint8_t op = in[0];
    std::size_t len = static_cast<std::size_t>(in[1] | in[2] << 8) % 1600;
    in = in.subspan(3);
    len = std::min(len, in.size());
    Bytes bytes(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
    in = in.subspan(len);
    switch (op & 3) {
      case 0:
        break;
      case 1: {
        std::uint32_t seqid = seq++;
        if (bytes.size() >= 4) std::memcpy(&seqid, bytes.data(), 4);
        bytes = FecData(seqid, (op & 4) ? typeParity : typeData, bytes, !(op & 4));
        break;
      }
      case 2:
        bytes.resize(std::min<std::size_t>(bytes.size(), cryptHeaderSize - 1));
        break;
      case 3:
        bytes = Seal(std::move(bytes), cipher.get());
        break;
    }
    if (bytes.size() > kXmitBufSize) bytes.resize(kXmitBufSize);
    s->packetInput(bytes);
  }

  // Drain what the input produced, then one real message must get through.
  Bytes buf(64 * 1024);
  s->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  while (!s->Read(buf).second) {
  }
  std::uint32_t rcv_nxt = 0;
  bool headBlocked = false;
  s->InspectKCP([&](const KCP& k) {
    rcv_nxt = k.rcv_nxt;
    headBlocked = !k.rcv_queue.empty();  // an incomplete message holds the head
  });
  if (!headBlocked) {
    const Bytes payload = {'o', 'k'};
    Bytes seg;
    Put32(seg, kConv);
    seg.push_back(static_cast<std::uint8_t>(kCmdPush));
    seg.push_back(0);
    seg.push_back(32);
    seg.push_back(0);
    Put32(seg, 0);
    Put32(seg, rcv_nxt);
    Put32(seg, 0);
    Put32(seg, 2);
    seg.insert(seg.end(), payload.begin(), payload.end());
    Bytes d = ds > 0 ? FecData(seq, typeData, seg, true) : seg;
    d = Seal(std::move(d), cipher.get());
    s->packetInput(d);
    auto [n, rerr] = s->Read(buf);
    if (rerr || n != 2 || std::memcmp(buf.data(), "ok", 2) != 0) std::abort();
  }

  s->Close();
  s.reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto before = XmitPool::Global().InUse();
  Run({data, size});
  // The session may be finished off by its receive or update thread a moment
  // after the last reference here is dropped.
  for (int i = 0; XmitPool::Global().InUse() != before; ++i) {
    if (i > 5000) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
