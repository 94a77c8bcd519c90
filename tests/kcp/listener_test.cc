// The listener's routing, driven datagram by datagram through packetInput from
// made-up source addresses (127.77.0.0/16, where nothing listens), plus its
// accept queue, deadlines, setters, read-error fan-out and Close.
#include "ombrix/kcp/listener.h"

#include <arpa/inet.h>
#include <isa-l/crc.h>
#include <netinet/in.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lossy_link.h"
#include "test_cipher.h"
#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/fec.h"
#include "ombrix/kcp/rs_codec.h"
#include "ombrix/kcp/snmp.h"

namespace ombrix::kcp {
namespace {

using namespace std::chrono_literals;
using testing::Datagram;
using testing::RawSeg;

UdpAddr FakeSource(int i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl((127u << 24) | (77u << 16) | static_cast<std::uint32_t>(i / 60000));
  a.sin_port = htons(static_cast<std::uint16_t>(1000 + i % 60000));
  return UdpAddr::From(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

Bytes Push(std::uint32_t conv, std::uint32_t sn, std::string_view text = "hi") {
  return Datagram({RawSeg{.conv = conv, .sn = sn, .payload = Bytes(text.begin(), text.end())}});
}

// seqid | flag | size | segments, as a session with FEC and no cipher sends.
Bytes FecData(std::uint32_t seqid, ByteView segments) {
  Bytes d(fecHeaderSizePlus2 + segments.size());
  for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(seqid >> (8 * i));
  d[4] = 0xF1;
  d[6] = static_cast<std::uint8_t>(segments.size() + 2);
  d[7] = static_cast<std::uint8_t>((segments.size() + 2) >> 8);
  std::copy(segments.begin(), segments.end(), d.begin() + fecHeaderSizePlus2);
  return d;
}

// "<prefix><n>", built without operator+ on a literal (which g++ 12 warns
// about wrongly at -O3).
std::string Label(std::string prefix, int n) {
  prefix += std::to_string(n);
  return prefix;
}

Bytes FecParity(std::uint32_t seqid, std::size_t len) {
  Bytes d(len, 0x5A);
  for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(seqid >> (8 * i));
  d[4] = 0xF2;
  d[5] = 0x00;
  return d;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    in_use_ = XmitPool::Global().InUse();
    auto [l, err] = ListenWithOptions("127.0.0.1:0", nullptr, 10, 3);
    ASSERT_FALSE(err) << err.Text();
    l_ = l;
  }
  void TearDown() override {
    for (auto& s : accepted_) s->Close();
    accepted_.clear();
    if (l_) l_->Close();
    l_.reset();
    // Every pooled buffer the sessions took is back.
    EXPECT_EQ(XmitPool::Global().InUse(), in_use_);
  }

  void Input(Bytes d, int source) { l_->packetInput(d, FakeSource(source)); }

  // The session waiting in the accept queue, or null when none is.
  std::shared_ptr<UDPSession> TakeWaiting() {
    l_->SetReadDeadline(UDPSession::Clock::now() - 1ms);
    auto [s, err] = l_->AcceptKCP();
    l_->SetReadDeadline({});
    if (s) accepted_.push_back(s);
    return s;
  }

  // One message from s, waiting a generous while at most.
  std::string ReadText(UDPSession& s) {
    s.SetReadDeadline(UDPSession::Clock::now() + 10s);
    std::uint8_t buf[2048];
    auto [n, err] = s.Read(buf);
    if (err) return "error: " + err.Text();
    return std::string(buf, buf + n);
  }

  std::shared_ptr<Listener> l_;
  std::vector<std::shared_ptr<UDPSession>> accepted_;
  std::int64_t in_use_ = 0;
};

TEST_F(ListenerTest, FirstDatagramOfANewSourceOpensItsConversation) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::uint32_t conv;
  };
  const Case cases[] = {
      {"plain", Push(7, 0), 7},
      {"plain, later sn", Push(9, 5), 9},
      {"fec data", FecData(0, Push(7, 0)), 7},
  };
  int source = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Snmp before = DefaultSnmp.Copy();
    Input(c.datagram, ++source);
    EXPECT_EQ(DefaultSnmp.PassiveOpens.load() - before.PassiveOpens.load(), 1u);
    EXPECT_EQ(DefaultSnmp.CurrEstab.load() - before.CurrEstab.load(), 1u);
    auto s = TakeWaiting();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetConv(), c.conv);
    EXPECT_EQ(s->RemoteAddr(), FakeSource(source));
    EXPECT_EQ(s->HeaderSize(), 8);
    EXPECT_EQ(TakeWaiting(), nullptr);
  }
  EXPECT_EQ(l_->SessionCount(), 3u);
  // The datagram that opened the conversation reached the new session.
  EXPECT_EQ(ReadText(*accepted_[0]), "hi");
  EXPECT_EQ(ReadText(*accepted_[2]), "hi");
}

TEST_F(ListenerTest, DatagramsWithoutAReadableConversationOpenNothing) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  Bytes shortData = FecData(0, Bytes(20, 1));  // 28 bytes: no room for a segment header
  const Case cases[] = {
      {"parity first", FecParity(10, 100)},
      {"fec data shorter than 32 bytes", shortData},
      {"shorter than a segment header", Bytes(23, 0)},
      {"empty", Bytes{}},
  };
  const Snmp before = DefaultSnmp.Copy();
  for (const Case& c : cases) Input(c.datagram, 1);
  EXPECT_EQ(l_->SessionCount(), 0u);
  EXPECT_EQ(DefaultSnmp.PassiveOpens.load(), before.PassiveOpens.load());
  EXPECT_EQ(TakeWaiting(), nullptr);
}

TEST_F(ListenerTest, ParityFromAKnownSourceReachesItsDecoder) {
  // One FEC group of ten datagrams with conv 7, sn 0..9; the ninth never
  // arrives and is rebuilt from the first parity shard.
  fecEncoder enc(rsCodec::New(10, 3), 0);
  std::vector<Bytes> data;
  std::vector<Bytes> parity;
  for (std::uint32_t sn = 0; sn < 10; ++sn) {
    Bytes d(fecHeaderSizePlus2);
    Bytes seg = Push(7, sn, Label("message ", static_cast<int>(sn)));
    d.insert(d.end(), seg.begin(), seg.end());
    auto shards = enc.encode(d);
    data.push_back(d);
    for (auto p : shards) parity.emplace_back(p.begin(), p.end());
  }
  ASSERT_EQ(parity.size(), 3u);
  const Snmp before = DefaultSnmp.Copy();
  for (int i = 0; i < 10; ++i) {
    if (i != 8) Input(data[i], 1);
  }
  Input(parity[0], 1);
  auto s = TakeWaiting();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(DefaultSnmp.FECParityShards.load() - before.FECParityShards.load(), 1u);
  EXPECT_EQ(DefaultSnmp.FECRecovered.load() - before.FECRecovered.load(), 1u);
  for (int sn = 0; sn < 10; ++sn) EXPECT_EQ(ReadText(*s), Label("message ", static_cast<int>(sn)));
}

TEST_F(ListenerTest, AnotherConversationFromAKnownSource) {
  Input(Push(7, 0, "first"), 1);
  auto old = TakeWaiting();
  ASSERT_NE(old, nullptr);
  ASSERT_EQ(ReadText(*old), "first");

  // sn != 0: a stray datagram; dropped, the session stays.
  Input(Push(8, 3), 1);
  EXPECT_EQ(TakeWaiting(), nullptr);
  EXPECT_EQ(l_->SessionCount(), 1u);

  // sn 0: the peer started over; the old session is closed and replaced.
  const Snmp before = DefaultSnmp.Copy();
  Input(Push(8, 0, "again"), 1);
  auto fresh = TakeWaiting();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetConv(), 8u);
  EXPECT_EQ(ReadText(*fresh), "again");
  EXPECT_EQ(l_->SessionCount(), 1u);
  EXPECT_EQ(DefaultSnmp.CurrEstab.load(), before.CurrEstab.load());  // one closed, one opened
  EXPECT_EQ(ReadText(*old), "error: io: read/write on closed pipe");
  EXPECT_TRUE(old->Close().Is(ErrClosedPipe()));

  // Later datagrams of the new conversation reach the new session.
  Input(Push(8, 1, "more"), 1);
  EXPECT_EQ(ReadText(*fresh), "more");
}

TEST_F(ListenerTest, FullAcceptQueueDropsNewSourcesUntilOneIsTaken) {
  for (int i = 0; i < static_cast<int>(acceptBacklog); ++i) Input(Push(100 + i, 0), i);
  EXPECT_EQ(l_->SessionCount(), acceptBacklog);

  const int late = 1000;
  Input(Push(5000, 0), late);
  EXPECT_EQ(l_->SessionCount(), acceptBacklog);

  auto first = TakeWaiting();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetConv(), 100u);  // in arrival order

  Input(Push(5000, 0), late);  // the peer's retransmission
  EXPECT_EQ(l_->SessionCount(), acceptBacklog + 1);
  std::shared_ptr<UDPSession> s;
  while (auto next = TakeWaiting()) s = next;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetConv(), 5000u);
  EXPECT_EQ(accepted_.size(), acceptBacklog + 1);
}

TEST_F(ListenerTest, AcceptWithAPassedDeadlineTimesOutAtOnce) {
  l_->SetDeadline(Listener::Clock::now() - 1s);
  auto [s, err] = l_->AcceptKCP();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Text(), "timeout");
  EXPECT_TRUE(err.Is(ErrTimeout()));

  // A waiting session is taken even then.
  Input(Push(7, 0), 1);
  auto [s2, err2] = l_->AcceptKCP();
  ASSERT_NE(s2, nullptr);
  accepted_.push_back(s2);
  EXPECT_FALSE(err2);
}

TEST_F(ListenerTest, SetWriteDeadlineIsAnInvalidOperation) {
  Error err = l_->SetWriteDeadline(Listener::Clock::now());
  EXPECT_EQ(err.Text(), "invalid operation");
  EXPECT_TRUE(err.Is(ErrInvalidOperation()));
  EXPECT_FALSE(l_->SetDeadline({}));
  EXPECT_FALSE(l_->SetReadDeadline({}));
  EXPECT_FALSE(l_->SetReadBuffer(1 << 20));
  EXPECT_FALSE(l_->SetWriteBuffer(1 << 20));
  EXPECT_FALSE(l_->SetDSCP(46));  // an IPv4 socket takes the type of service
}

TEST_F(ListenerTest, AddrAndGetConnAreTheSocket) {
  UdpAddr a = l_->Addr();
  EXPECT_TRUE(a.IsV4());
  EXPECT_NE(a.Port(), 0);
  EXPECT_EQ(l_->GetConn()->LocalAddr(), a);
}

TEST_F(ListenerTest, ReadErrorReachesAcceptAndEverySession) {
  Input(Push(1, 0), 1);
  Input(Push(2, 0), 2);
  Input(Push(3, 0), 3);
  auto a = TakeWaiting();
  auto b = TakeWaiting();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);  // the third stays in the queue

  l_->notifyReadError(Error("socket broke"));
  l_->notifyReadError(Error("second error is ignored"));
  auto [s, err] = l_->AcceptKCP();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Text(), "socket broke");
  for (auto& sess : {a, b}) {
    // Data already received is still delivered; then the error.
    EXPECT_EQ(ReadText(*sess), "hi");
    EXPECT_EQ(ReadText(*sess), "error: socket broke");
  }
}

TEST_F(ListenerTest, ClosingTheSocketFailsTheSessionsReads) {
  Input(Push(1, 0), 1);
  auto s = TakeWaiting();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(ReadText(*s), "hi");
  EXPECT_FALSE(l_->Close());
  // The monitor's read fails on the closed socket; the session learns of it.
  std::string text = ReadText(*s);
  EXPECT_NE(text.find("error: "), std::string::npos);
  EXPECT_EQ(text.find("timeout"), std::string::npos);
}

TEST_F(ListenerTest, CloseTwice) {
  EXPECT_FALSE(l_->Close());
  Error again = l_->Close();
  EXPECT_EQ(again.Text(), "io: read/write on closed pipe");
  EXPECT_TRUE(again.Is(ErrClosedPipe()));
  auto [s, err] = l_->AcceptKCP();
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(err.Is(ErrClosedPipe()));
}

TEST_F(ListenerTest, AClosedSessionLeavesTheListener) {
  Input(Push(7, 0), 1);
  auto s = TakeWaiting();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(l_->SessionCount(), 0u);
  EXPECT_FALSE(l_->closeSession(FakeSource(1)));
  // The same source opens a new session with its next conversation datagram.
  Input(Push(7, 1), 1);
  auto again = TakeWaiting();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, s);
}

TEST_F(ListenerTest, ManySessionsShareOneSocket) {
  // Accepted as they come, so the backlog never fills.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kSessions = 2000;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  constexpr int kSessions = 2000;
#else
  constexpr int kSessions = 10000;
#endif
#else
  constexpr int kSessions = 10000;
#endif
  for (int i = 0; i < kSessions; ++i) {
    Input(Push(static_cast<std::uint32_t>(i), 0, Label("n", i)), i);
    ASSERT_NE(TakeWaiting(), nullptr);
  }
  EXPECT_EQ(l_->SessionCount(), static_cast<std::size_t>(kSessions));
  // A second datagram to every session is routed to it alone.
  for (int i = 0; i < kSessions; ++i) Input(Push(static_cast<std::uint32_t>(i), 1, Label("m", i)), i);
  for (int i = 0; i < kSessions; i += 97) {
    ASSERT_EQ(ReadText(*accepted_[i]), Label("n", i));
    ASSERT_EQ(ReadText(*accepted_[i]), Label("m", i));
  }
  for (auto& s : accepted_) s->Close();
  EXPECT_EQ(l_->SessionCount(), 0u);
}

// nonce | crc32 | body, checksummed and encrypted as a session sends it.
Bytes Seal(BlockCrypt& cipher, ByteView body) {
  Bytes d(cryptHeaderSize + body.size(), 0x11);
  std::copy(body.begin(), body.end(), d.begin() + cryptHeaderSize);
  const std::uint32_t crc = crc32_gzip_refl(0, d.data() + cryptHeaderSize, d.size() - cryptHeaderSize);
  for (int i = 0; i < 4; ++i) d[nonceSize + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  cipher.Encrypt(d, d);
  return d;
}

TEST(ListenerCipher, ChecksThenStripsTheCipherHeader) {
  auto cipher = std::make_shared<testing::XorCipher>();
  auto [l, err] = ListenWithOptions("127.0.0.1:0", cipher, 10, 3);
  ASSERT_FALSE(err) << err.Text();
  const Bytes good = Seal(*cipher, FecData(0, Push(7, 0, "secret")));

  const Snmp before = DefaultSnmp.Copy();
  Bytes corrupt = good;
  corrupt[30] ^= 1;
  l->packetInput(corrupt, FakeSource(1));
  Bytes tooShort(good.begin(), good.begin() + cryptHeaderSize - 1);
  l->packetInput(tooShort, FakeSource(1));
  EXPECT_EQ(DefaultSnmp.InCsumErrors.load() - before.InCsumErrors.load(), 1u);  // the short one silently
  EXPECT_EQ(l->SessionCount(), 0u);

  Bytes copy = good;
  l->packetInput(copy, FakeSource(1));
  l->SetReadDeadline(Listener::Clock::now() - 1ms);
  auto [s, aerr] = l->AcceptKCP();
  ASSERT_NE(s, nullptr) << aerr.Text();
  EXPECT_EQ(s->GetConv(), 7u);
  EXPECT_EQ(s->HeaderSize(), 28);
  s->SetReadDeadline(UDPSession::Clock::now() + 10s);
  std::uint8_t buf[64];
  auto [n, rerr] = s->Read(buf);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(std::string(buf, buf + n), "secret");
  s->Close();
  l->Close();
}

}  // namespace
}  // namespace ombrix::kcp
