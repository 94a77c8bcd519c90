// Feeds arbitrary datagrams from a few made-up sources to a listener's
// packetInput: sessions are opened, fed, replaced and refused as the bytes
// say. No input may crash it, and once every session it opened is closed and
// dropped, every pooled buffer must be back.
//
// Layout: records of (head u8, len u8, bytes)
//   head bits 0-1: source (127.77.0.1, ports 1001..1004)
//   bit 2: the listener with a packet cipher (else the plain one)
//   bit 3: put a valid FEC data header (with its size field) in front
//   bit 4: with the cipher, seal the datagram properly (nonce, CRC-32, cipher)
#include <arpa/inet.h>
#include <isa-l/crc.h>
#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "ombrix/kcp/listener.h"
#include "ombrix/kcp/xmit_buf.h"

namespace {

using namespace ombrix::kcp;

// A length-preserving toy cipher; only its reversibility matters here.
class XorCrypt : public BlockCrypt {
 public:
  void Encrypt(std::span<std::uint8_t> dst, ombrix::ByteView src) override { Apply(dst, src); }
  void Decrypt(std::span<std::uint8_t> dst, ombrix::ByteView src) override { Apply(dst, src); }

 private:
  static void Apply(std::span<std::uint8_t> dst, ombrix::ByteView src) {
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = src[i] ^ static_cast<std::uint8_t>(0xA5 + i);
  }
};

UdpAddr Source(int i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((127u << 24) | (77u << 16) | 1u);
  a.sin_port = htons(static_cast<std::uint16_t>(1001 + i));
  return UdpAddr::From(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::shared_ptr<Listener> Make(std::shared_ptr<BlockCrypt> block) {
  auto [l, err] = ListenWithOptions("127.0.0.1:0", std::move(block), 10, 3);
  if (err) std::abort();
  return l;
}

void Drain(Listener& l) {
  l.SetReadDeadline(Listener::Clock::now() - std::chrono::seconds(1));
  for (;;) {
    auto [s, err] = l.AcceptKCP();
    if (!s) break;
    s->Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto cipher = std::make_shared<XorCrypt>();
  static std::shared_ptr<Listener> plain = Make(nullptr);
  static std::shared_ptr<Listener> sealed = Make(cipher);
  const std::int64_t in_use = XmitPool::Global().InUse();

  std::span<const std::uint8_t> in(data, size);
  std::vector<std::uint8_t> d;
  while (in.size() >= 2) {
    const std::uint8_t head = in[0];
    const std::size_t len = std::min<std::size_t>(in[1], in.size() - 2);
    ombrix::ByteView body = in.subspan(2, len);
    in = in.subspan(2 + len);

    const bool withCipher = head & 4;
    d.clear();
    if (withCipher) d.resize(cryptHeaderSize);
    if (head & 8) {
      const std::size_t n = body.size() + 2;
      d.insert(d.end(), {0, 0, 0, 0, 0xF1, 0x00, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
    }
    d.insert(d.end(), body.begin(), body.end());
    if (withCipher && (head & 16)) {
      const std::uint32_t crc = crc32_gzip_refl(0, d.data() + cryptHeaderSize, d.size() - cryptHeaderSize);
      for (int i = 0; i < 4; ++i) d[nonceSize + i] = static_cast<std::uint8_t>(crc >> (8 * i));
      cipher->Encrypt(d, d);
    } else if (withCipher) {
      d.erase(d.begin(), d.begin() + cryptHeaderSize);  // raw bytes: most fail the checksum
    }
    (withCipher ? sealed : plain)->packetInput(d, Source(head & 3));
  }

  Drain(*plain);
  Drain(*sealed);
  if (plain->SessionCount() != 0 || sealed->SessionCount() != 0) std::abort();
  // A scheduler thread may still hold a session for the update it is running.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (XmitPool::Global().InUse() != in_use) {
    if (std::chrono::steady_clock::now() > until) std::abort();
    std::this_thread::yield();
  }
  return 0;
}
