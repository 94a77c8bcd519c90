// Helpers for the session tests: a raw UDP endpoint on loopback that sees the
// datagrams a session sends, pairs of dialled sessions that talk to each
// other, segment building and condition waits.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix/base/bytes.h"
#include "ombrix/kcp/crypt.h"
#include "ombrix/kcp/kcp.h"
#include "ombrix/kcp/session.h"
#include "ombrix/kcp/udp_socket.h"
#include "lossy_link.h"

namespace ombrix::kcp::testing {

// Failure guard for waits that normally end at once; generous for sanitizers.
inline constexpr auto kGuard = std::chrono::seconds(20);

// Polls cond until it holds or the guard expires.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = kGuard) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline UdpAddr Loopback(std::uint16_t port) {
  return ResolveUDPAddr("127.0.0.1:" + std::to_string(port)).first;
}

// A plain socket on 127.0.0.1 with an ephemeral port.
class RawPeer {
 public:
  RawPeer() {
    sock_ = UdpSocket::Bind(Loopback(0)).first;
    EXPECT_TRUE(sock_ != nullptr);
  }
  ~RawPeer() { sock_->Close(); }

  UdpAddr Addr() const { return sock_->LocalAddr(); }
  std::string Text() const { return Addr().String(); }

  // The next datagram, or nothing when none arrives within limit.
  std::optional<Bytes> Recv(std::chrono::milliseconds limit = kGuard, UdpAddr* from = nullptr) {
    pollfd p{sock_->Fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes b(2048);
    UdpAddr src;
    auto [n, err] = sock_->ReadFrom(b, src);
    if (err) return std::nullopt;
    b.resize(static_cast<std::size_t>(n));
    if (from) *from = src;
    return b;
  }

  void Send(ByteView b, const UdpAddr& to) { EXPECT_FALSE(sock_->WriteTo(b, to)); }

 private:
  std::shared_ptr<UdpSocket> sock_;
};

// Two dialled sessions, each the other's remote.
struct SessionPair {
  std::shared_ptr<UDPSession> a, b;
};

inline SessionPair MakePair(int dataShards, int parityShards,
                            std::shared_ptr<BlockCrypt> cipherA = nullptr,
                            std::shared_ptr<BlockCrypt> cipherB = nullptr) {
  auto [sockB, err] = UdpSocket::Open(AF_INET);
  EXPECT_FALSE(err);
  auto [a, derr] = DialWithOptions("127.0.0.1:" + std::to_string(sockB->LocalAddr().Port()),
                                   std::move(cipherA), dataShards, parityShards);
  EXPECT_FALSE(derr);
  auto b = newUDPSession(a->GetConv(), dataShards, parityShards, nullptr, sockB, true,
                         Loopback(a->LocalAddr().Port()), std::move(cipherB));
  return {a, b};
}

// Reads one message, failing the test (and returning nothing) on an error;
// the read deadline guards against a hang.
inline Bytes ReadOne(UDPSession& s, std::size_t cap = 4096) {
  s.SetReadDeadline(std::chrono::steady_clock::now() + kGuard);
  Bytes b(cap);
  auto [n, err] = s.Read(b);
  EXPECT_FALSE(err) << err.Text();
  b.resize(static_cast<std::size_t>(n));
  return b;
}

inline void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One KCP segment: header then payload.
inline Bytes Segment(std::uint32_t conv, std::uint8_t cmd, std::uint8_t frg, std::uint32_t sn,
                     std::uint32_t una, ByteView payload) {
  Bytes b;
  Put32(b, conv);
  b.push_back(cmd);
  b.push_back(frg);
  b.push_back(32);  // wnd
  b.push_back(0);
  Put32(b, 0);  // ts
  Put32(b, sn);
  Put32(b, una);
  Put32(b, static_cast<std::uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline std::uint16_t Flag(const Bytes& d, std::size_t at = 4) {
  return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

}  // namespace ombrix::kcp::testing
