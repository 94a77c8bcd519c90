// A dialled session against a listener, both with FEC 10 + 3, through the
// impairing relay: chosen losses repaired by parity alone, heavier losses
// repaired by retransmission, and a long stream through random loss and
// reordering delivered intact and in order.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netem/udp_relay.h"
#include "ombrix/kcp/listener.h"
#include "ombrix/kcp/session.h"
#include "ombrix/kcp/snmp.h"

namespace ombrix::kcp {
namespace {

using namespace std::chrono_literals;
using netem::Direction;
using Clock = std::chrono::steady_clock;


std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The sn of every push in a data datagram with FEC and no cipher.
std::vector<std::uint32_t> PushSns(ByteView d) {
  std::vector<std::uint32_t> sns;
  if (d.size() < 8 || d[4] != 0xF1 || d[5] != 0x00) return sns;
  d = d.subspan(8);
  while (d.size() >= kHeaderSize) {
    if (d[4] == kCmdPush) sns.push_back(Load32(d.data() + kSnOffset));
    const std::uint64_t len = Load32(d.data() + 20);
    if (len > d.size() - kHeaderSize) break;
    d = d.subspan(kHeaderSize + len);
  }
  return sns;
}

bool Carries(ByteView d, const std::vector<std::uint32_t>& chosen) {
  for (std::uint32_t sn : PushSns(d)) {
    if (std::find(chosen.begin(), chosen.end(), sn) != chosen.end()) return true;
  }
  return false;
}

// Drops every datagram that carries one of the chosen pushes: they can only
// arrive rebuilt from parity.
netem::DropFilter DropPushesForGood(std::vector<std::uint32_t> sns) {
  return [sns = std::move(sns)](std::uint64_t, ByteView d) { return Carries(d, sns); };
}

// Drops the first datagram carrying each of the chosen pushes; their
// retransmissions pass.
netem::DropFilter DropFirstPushes(std::vector<std::uint32_t> sns) {
  auto done = std::make_shared<std::vector<std::uint32_t>>();
  return [sns = std::move(sns), done](std::uint64_t, ByteView d) {
    bool drop = false;
    for (std::uint32_t sn : PushSns(d)) {
      if (std::find(sns.begin(), sns.end(), sn) == sns.end()) continue;
      if (std::find(done->begin(), done->end(), sn) != done->end()) continue;
      done->push_back(sn);
      drop = true;
    }
    return drop;
  };
}

std::uint8_t Pattern(std::uint64_t k) { return static_cast<std::uint8_t>(k ^ (k >> 8) ^ (k >> 19)); }

class ListenerThroughRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [l, err] = ListenWithOptions("127.0.0.1:0", nullptr, 10, 3);
    ASSERT_FALSE(err) << err.Text();
    listener_ = l;
    relay_.emplace(listener_->Addr().String(), 2024);
    auto [c, derr] = DialWithOptions(relay_->Address(), nullptr, 10, 3);
    ASSERT_FALSE(derr) << derr.Text();
    client_ = c;
  }

  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Close();
    relay_.reset();
    if (listener_) listener_->Close();
  }

  // One message each way, so that the server session exists, acknowledges
  // at once and the client has a round-trip sample.
  void Handshake() {
    ASSERT_EQ(client_->Write(AsBytes("hello")).first, 5);
    listener_->SetDeadline(Clock::now() + 20s);
    auto [s, err] = listener_->AcceptKCP();
    ASSERT_FALSE(err) << err.Text();
    server_ = s;
    server_->SetACKNoDelay(true);
    ASSERT_EQ(ReadText(*server_), "hello");
    ASSERT_EQ(server_->Write(AsBytes("ready")).first, 5);
    ASSERT_EQ(ReadText(*client_), "ready");
  }

  static ByteView AsBytes(std::string_view s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  static std::string ReadText(UDPSession& s) {
    s.SetReadDeadline(Clock::now() + 20s);
    std::uint8_t buf[4096];
    auto [n, err] = s.Read(buf);
    if (err) return "error: " + err.Text();
    return std::string(buf, buf + n);
  }

  // Writes count messages of 1000 bytes (one datagram each) from the client
  // while the server reads them, so that its receive window stays open and
  // the sender always has new data to send instead of retransmitting early.
  void SendAndCheck(int count) {
    std::vector<std::string> got;
    std::thread reader([&] {
      for (int i = 0; i < count; ++i) {
        got.push_back(ReadText(*server_));
        if (got.back().size() != 1000) return;
      }
    });
    client_->SetWriteDeadline(Clock::now() + 20s);
    for (int i = 0; i < count; ++i) {
      std::string m(1000, static_cast<char>('a' + i % 26));
      std::memcpy(m.data(), &i, sizeof i);
      EXPECT_EQ(client_->Write(AsBytes(m)).first, 1000);
    }
    reader.join();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count)) << got.back();
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(got[i].size(), 1000u) << got[i];
      int n = -1;
      std::memcpy(&n, got[i].data(), sizeof n);
      ASSERT_EQ(n, i);
      ASSERT_EQ(got[i][999], static_cast<char>('a' + i % 26));
    }
  }

  std::shared_ptr<Listener> listener_;
  std::optional<netem::UdpRelay> relay_;
  std::shared_ptr<UDPSession> client_, server_;
};

TEST_F(ListenerThroughRelay, ParityRepairsUpToThreeLostDataDatagramsWithoutRetransmission) {
  ASSERT_NO_FATAL_FAILURE(Handshake());
  // No fast retransmit and a retransmission timeout far above the loopback
  // round trip.
  client_->SetNoDelay(0, 10, 0, 1);
  // Push sn 0 was "hello"; three of the next ten data datagrams never arrive,
  // nor would any retransmission of them.
  relay_->Impair(Direction::kToServer, {.drop_if = DropPushesForGood({3, 5, 8})});
  const Snmp before = DefaultSnmp.Copy();
  ASSERT_NO_FATAL_FAILURE(SendAndCheck(30));
  EXPECT_GE(relay_->Stats(Direction::kToServer).dropped, 3u);
  // At least the three; an early resend of one of them is dropped as well
  // and, sitting in a later group, may be rebuilt in turn.
  EXPECT_GE(DefaultSnmp.FECRecovered.load() - before.FECRecovered.load(), 3u);
  // Delivered before any timeout or fast retransmission was due. (The
  // engine may still resend early when the acknowledgements of the rebuilt
  // datagrams come back one by one; those copies are dropped above.)
  EXPECT_EQ(DefaultSnmp.LostSegs.load() - before.LostSegs.load(), 0u);
  EXPECT_EQ(DefaultSnmp.FastRetransSegs.load() - before.FastRetransSegs.load(), 0u);
}

TEST_F(ListenerThroughRelay, MoreLossesThanParityAreRetransmitted) {
  ASSERT_NO_FATAL_FAILURE(Handshake());
  client_->SetNoDelay(0, 10, 0, 1);
  // Eight consecutive data datagrams: whichever way the groups fall, one of
  // them loses more than its three parity shards can rebuild.
  relay_->Impair(Direction::kToServer, {.drop_if = DropFirstPushes({2, 3, 4, 5, 6, 7, 8, 9})});
  const Snmp before = DefaultSnmp.Copy();
  ASSERT_NO_FATAL_FAILURE(SendAndCheck(30));
  EXPECT_EQ(relay_->Stats(Direction::kToServer).dropped, 8u);
  EXPECT_GT(DefaultSnmp.RetransSegs.load() - before.RetransSegs.load(), 0u);
}

TEST_F(ListenerThroughRelay, LongStreamSurvivesRandomLossAndReordering) {
  constexpr std::uint64_t kBytes = 50ull << 20;
  ASSERT_NO_FATAL_FAILURE(Handshake());
  for (auto& s : {client_, server_}) {
    s->SetNoDelay(1, 10, 2, 1);
    s->SetWindowSize(1024, 1024);
  }
  const netem::Impairment lossy{.loss = 0.2, .reorder = 0.1, .reorder_gap = 3ms};
  relay_->Impair(Direction::kToServer, lossy);
  relay_->Impair(Direction::kToClient, lossy);

  const auto give_up = Clock::now() + 240s;  // a guard against a stall, not a speed target
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(64 * 1024);
    client_->SetWriteDeadline(give_up);
    for (std::uint64_t off = 0; off < kBytes; off += chunk.size()) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), kBytes - off));
      for (std::size_t i = 0; i < n; ++i) chunk[i] = Pattern(off + i);
      auto [w, err] = client_->Write(ByteView(chunk.data(), n));
      if (err) {
        ADD_FAILURE() << "write: " << err.Text();
        return;
      }
    }
  });
  std::vector<std::uint8_t> buf(64 * 1024);
  server_->SetReadDeadline(give_up);
  std::uint64_t got = 0;
  while (got < kBytes) {
    auto [n, err] = server_->Read(buf);
    if (err) {
      ADD_FAILURE() << "read after " << got << " bytes: " << err.Text();
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (buf[i] != Pattern(got + i)) {
        ADD_FAILURE() << "byte " << got + i << " differs";
        got = kBytes;
        break;
      }
    }
    got += static_cast<std::uint64_t>(n);
  }
  writer.join();
  EXPECT_EQ(got, kBytes);
  EXPECT_GT(relay_->Stats(Direction::kToServer).dropped, 0u);
  EXPECT_GT(relay_->Stats(Direction::kToServer).reordered, 0u);
}

}  // namespace
}  // namespace ombrix::kcp
