// The session's data path over real loopback sockets: datagram layouts,
// message boundaries on read, deadlines, FEC groups, duplicates, the cipher
// header and the input checks.
#include <cstring>

#include <gtest/gtest.h>

#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/fec.h"
#include "ombrix/kcp/snmp.h"
#include "ombrix/kcp/xmit_buf.h"
#include "session_support.h"
#include "test_cipher.h"

namespace ombrix::kcp {
namespace {

using namespace std::chrono_literals;
using testing::Flag;
using testing::kGuard;
using testing::MakePair;
using testing::Pattern;
using testing::RawPeer;
using testing::ReadOne;
using testing::Segment;
using testing::WaitUntil;

// Dials the raw peer with the given FEC counts and an optional block cipher. A dial error is
// reported with its text.
std::shared_ptr<UDPSession> DialRaw(const RawPeer& peer, int ds, int ps,
                                    std::shared_ptr<BlockCrypt> cipher = nullptr) {
  auto [s, err] = DialWithOptions(peer.Text(), std::move(cipher), ds, ps);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

// A deadline one second in the past, for calls that must not wait.
UDPSession::Deadline Past() {
  return std::chrono::steady_clock::now() - 1s;
}

// 1368 bytes is the segment size for the 10+3 layout, so the Write leaves as one full datagram.
// The second half checks that the same message arrives as a single read on a real pair.
TEST(SessionData, FullSegmentIsOneDatagramOfMtuSizeAndOneRead) {
  RawPeer peer;
  auto s = DialRaw(peer, 10, 3);
  const Bytes msg = Pattern(1368);
  auto [n, err] = s->Write(msg);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 1368);
  auto d = peer.Recv();
  ASSERT_TRUE(d);
  // 1400 = 8 FEC header bytes + kHeaderSize + 1368 payload bytes.
  ASSERT_EQ(d->size(), 1400u);
  EXPECT_EQ(Flag(*d), typeData);
  EXPECT_EQ(d->at(6) | d->at(7) << 8, 1400 - 6);  // size covers itself and the segments
  EXPECT_EQ(std::memcmp(d->data() + 8 + kHeaderSize, msg.data(), msg.size()), 0);
  s->Close();

  const testing::SessionPair pair = MakePair(10, 3);
  auto a = pair.a, b = pair.b;
  ASSERT_FALSE(a->Write(msg).second);
  EXPECT_EQ(ReadOne(*b), msg);
  a->Close();
  b->Close();
}

// One byte over the segment size: the receiver reads 1368 bytes, then 1 byte, as two separate
// messages.
TEST(SessionData, LongWriteArrivesAsSeparateMessages) {
  const testing::SessionPair pair = MakePair(10, 3);
  auto a = pair.a, b = pair.b;
  const Bytes msg = Pattern(1369);
  auto [n, err] = a->Write(msg);
  ASSERT_FALSE(err);
  EXPECT_EQ(n, 1369);
  const Bytes first = ReadOne(*b);
  const Bytes second = ReadOne(*b);
  ASSERT_EQ(first.size(), 1368u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), msg.begin()));
  EXPECT_EQ(second[0], msg.back());
  a->Close();
  b->Close();
}

TEST(SessionData, ShortBufferReadsOneMessageInPieces) {
  const testing::SessionPair pair = MakePair(10, 3);
  auto a = pair.a, b = pair.b;
  const Bytes msg = Pattern(25), next = Pattern(3, 9);
  ASSERT_FALSE(a->Write(msg).second);
  ASSERT_FALSE(a->Write(next).second);
  // Waits until both messages sit in the receive queue, so a read that ran into the second message
  // would be visible.
  ASSERT_TRUE(WaitUntil([&] {
    bool both = false;
    b->InspectKCP([&](const KCP& k) { both = k.rcv_queue.size() >= 2; });
    return both;
  }));
  Bytes got;
  // A 10-byte buffer takes the 25-byte message as pieces of 10, 10 and 5.
  for (int want : {10, 10, 5}) {
    Bytes piece = ReadOne(*b, 10);
    EXPECT_EQ(static_cast<int>(piece.size()), want);
    got.insert(got.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(got, msg);
  EXPECT_EQ(ReadOne(*b, 10), next);  // the rest never joins the next message
  a->Close();
  b->Close();
}

TEST(SessionData, WritesAndReadsAcrossLayouts) {
  struct Case {
    int ds, ps;
    bool cipher;
  };
  for (const Case c : {Case{0, 0, false}, Case{10, 3, false}, Case{0, 0, true}, Case{10, 3, true},
                       Case{2, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << c.ds << "+" << c.ps << " cipher " << c.cipher);
    auto cipher = c.cipher ? std::make_shared<testing::XorCipher>() : nullptr;
    const testing::SessionPair pair = MakePair(c.ds, c.ps, cipher, cipher);
    auto a = pair.a, b = pair.b;
    // 1348 is exactly one segment at the smallest segment size here (cipher plus FEC). 5000 spans
    // several segments, which are gathered part by part.
    for (std::size_t size : {1u, 100u, 1348u, 5000u}) {
      const Bytes msg = Pattern(size, static_cast<std::uint8_t>(size));
      ASSERT_FALSE(a->Write(msg).second);
      Bytes got;
      while (got.size() < size) {
        Bytes part = ReadOne(*b, 8192);
        if (part.empty()) break;
        got.insert(got.end(), part.begin(), part.end());
      }
      EXPECT_EQ(got, msg);
    }
    // A reply in the other direction checks that both ends send and receive under this layout.
    ASSERT_FALSE(b->Write(Pattern(7)).second);
    EXPECT_EQ(ReadOne(*a), Pattern(7));
    a->Close();
    b->Close();
  }
}

// An empty Write succeeds with 0 bytes and leaves nothing waiting to be sent.
TEST(SessionData, EmptyWriteQueuesNothing) {
  RawPeer peer;
  auto s = DialRaw(peer, 0, 0);
  auto [n, err] = s->Write({});
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  int waitsnd = -1;
  s->InspectKCP([&](const KCP& k) { waitsnd = k.WaitSnd(); });
  EXPECT_EQ(waitsnd, 0);
  s->Close();
}

TEST(SessionData, ReadDeadlineInThePastTimesOut) {
  RawPeer peer;
  auto s = DialRaw(peer, 10, 3);
  s->SetReadDeadline(Past());
  Bytes b(16);
  auto [n, err] = s->Read(b);
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.Is(ErrTimeout()));
  EXPECT_EQ(err.Message(), "timeout");
  s->Close();
}

TEST(SessionData, WriteDeadlineCountsOnlyWhenTheWindowIsFull) {
  RawPeer peer;  // never acknowledges
  auto s = DialRaw(peer, 0, 0);
  // A window of one segment toward a peer that never acknowledges.
  s->SetWindowSize(1, 0);
  s->SetWriteDeadline(Past());
  auto [n, err] = s->Write(Pattern(10));  // room: the deadline is not consulted
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 10);
  // The window is now full, so the past deadline makes this Write fail at once instead of
  // blocking.
  auto [n2, err2] = s->Write(Pattern(10));
  EXPECT_EQ(n2, 0);
  EXPECT_TRUE(err2.Is(ErrTimeout()));
  EXPECT_EQ(err2.Message(), "timeout");
  s->Close();
}

// Ten data datagrams complete one 10+3 group, so three parity datagrams follow. The seqid counts 0
// to 12 across both kinds.
TEST(SessionData, ParityFollowsTenDataDatagramsInOnePass) {
  RawPeer peer;
  auto s = DialRaw(peer, 10, 3);
  s->SetNoDelay(-1, -1, -1, 1);  // no congestion window: all ten leave at once
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(s->Write(Pattern(100 + i)).second);
  for (std::uint32_t i = 0; i < 13; ++i) {
    auto d = peer.Recv();
    ASSERT_TRUE(d) << i;
    // Only the low two bytes of the seqid are read, which is enough for values up to 12.
    EXPECT_EQ(d->at(0) | d->at(1) << 8, static_cast<int>(i));  // seqid
    EXPECT_EQ(Flag(*d), i < 10 ? typeData : typeParity) << i;
    if (i >= 10) {
      // Pattern(100 + i) gives payloads of 100 to 109 bytes, so parity is 8 + kHeaderSize + 109
      // bytes long.
      EXPECT_EQ(d->size(), 8u + kHeaderSize + 109);
    }  // as long as the longest
  }
  s->Close();
}

TEST(SessionData, DupSendsDataCopiesThenParityOnce) {
  struct Case {
    // copies is how often each data datagram appears on the wire: dup + 1 for dup 2, and once for
    // 0 or -1.
    int dup, ds, ps, copies;
  };
  for (const Case c : {Case{2, 0, 0, 3}, Case{-1, 0, 0, 1}, Case{0, 0, 0, 1}, Case{2, 2, 1, 3}}) {
    SCOPED_TRACE(::testing::Message() << "dup " << c.dup << " fec " << c.ds << "+" << c.ps);
    RawPeer peer;
    auto s = DialRaw(peer, c.ds, c.ps);
    s->SetDUP(c.dup);
    s->SetNoDelay(-1, -1, -1, 1);
    // With FEC, exactly one group of ds writes is sent; without FEC, a single write.
    const int writes = c.ds > 0 ? c.ds : 1;
    for (int i = 0; i < writes; ++i)
      ASSERT_FALSE(s->Write(Pattern(40, static_cast<std::uint8_t>(i))).second);
    Bytes prev;
    for (int w = 0; w < writes; ++w) {
      for (int k = 0; k < c.copies; ++k) {
        auto d = peer.Recv();
        ASSERT_TRUE(d);
        if (c.ds > 0) {
          EXPECT_EQ(Flag(*d), typeData);
        }
        // Every copy after the first must be byte-identical to the one before it.
        if (k > 0) {
          EXPECT_EQ(*d, prev);
        }
        prev = *d;
      }
    }
    // Parity comes once per group, after all copies of the data.
    for (int p = 0; p < c.ps; ++p) {
      auto d = peer.Recv();
      ASSERT_TRUE(d);
      EXPECT_EQ(Flag(*d), typeParity);
    }
    // Nothing more in the same pass: the next datagram, if any, is a later
    // retransmission of the first data datagram.
    if (auto extra = peer.Recv(50ms); extra && c.ds > 0) {
      EXPECT_EQ(Flag(*extra), typeData);
    }
    s->Close();
  }
}

TEST(SessionData, ShortFecPacketCountsInErrs) {
  RawPeer peer;
  auto s = DialRaw(peer, 10, 3);
  // DefaultSnmp is shared by every test, so counters are compared as differences.
  const auto before = DefaultSnmp.Copy();
  const Bytes seven = {1, 0, 0, 0, 0xF1, 0x00, 7};
  // Seven bytes is one short of the 8-byte FEC header. The input counts as one received packet and
  // one input error, while KCPInErrors stays unchanged.
  s->kcpInput(seven);
  const auto after = DefaultSnmp.Copy();
  EXPECT_EQ(after.InErrs - before.InErrs, 1u);
  EXPECT_EQ(after.InPkts - before.InPkts, 1u);
  EXPECT_EQ(after.KCPInErrors - before.KCPInErrors, 0u);
  s->Close();
}

// A datagram with the session's conv but from an unknown address is counted in InErrs and never
// queued. The same bytes from the dialled peer are delivered.
TEST(SessionData, ForeignSourceIsCountedAndDropped) {
  RawPeer peer, stranger;
  auto s = DialRaw(peer, 0, 0);
  const UdpAddr to = testing::Loopback(s->LocalAddr().Port());
  const std::uint32_t conv = s->GetConv();
  const Bytes hello = {'h', 'i'};
  const auto before = DefaultSnmp.Copy();
  stranger.Send(Segment(conv, kCmdPush, 0, 0, 0, hello), to);
  // The receive thread handles the datagram on its own schedule, so the counter is polled.
  ASSERT_TRUE(WaitUntil([&] { return DefaultSnmp.InErrs.load() > before.InErrs; }));
  int queued = -1;
  s->InspectKCP([&](const KCP& k) { queued = static_cast<int>(k.rcv_queue.size()); });
  EXPECT_EQ(queued, 0);
  peer.Send(Segment(conv, kCmdPush, 0, 0, 0, hello), to);
  EXPECT_EQ(ReadOne(*s), hello);
  s->Close();
}

// One datagram carries an empty push segment followed by a segment holding "hey". The first read
// must return "hey", not an empty message.
TEST(SessionData, EmptyMessageFromPeerDoesNotBlockLaterOnes) {
  RawPeer peer;
  auto s = DialRaw(peer, 0, 0);
  const UdpAddr to = testing::Loopback(s->LocalAddr().Port());
  const Bytes hello = {'h', 'e', 'y'};
  Bytes datagram = Segment(s->GetConv(), kCmdPush, 0, 0, 0, {});
  const Bytes second = Segment(s->GetConv(), kCmdPush, 0, 1, 0, hello);
  datagram.insert(datagram.end(), second.begin(), second.end());
  peer.Send(datagram, to);
  EXPECT_EQ(ReadOne(*s), hello);
  s->Close();
}

TEST(SessionData, CipherDatagramCarriesNonceAndChecksum) {
  RawPeer peer;
  auto cipher = std::make_shared<testing::XorCipher>();
  auto s = DialRaw(peer, 10, 3, cipher);
  const Bytes msg = Pattern(50);
  ASSERT_FALSE(s->Write(msg).second);
  auto d = peer.Recv();
  ASSERT_TRUE(d);
  // 28 bytes of session header (20 for the cipher, 8 for FEC) precede the engine header and the
  // payload.
  ASSERT_EQ(d->size(), 28u + kHeaderSize + msg.size());
  Bytes plain = *d;
  // XorCipher decrypts in place. The FEC flag then sits at offset 24: 20 bytes of cipher header,
  // then 4 bytes into the FEC header.
  cipher->Decrypt(plain, plain);
  EXPECT_EQ(Flag(plain, 24), typeData);
  EXPECT_EQ(std::memcmp(plain.data() + 28 + kHeaderSize, msg.data(), msg.size()), 0);

  // Fed back in as received, the checksum holds; one flipped byte breaks it.
  const testing::SessionPair pair = MakePair(10, 3, cipher, cipher);
  auto a = pair.a, b = pair.b;
  const auto before = DefaultSnmp.Copy();
  Bytes bad = *d;
  bad.back() ^= 1;
  // The counters are read right after this call with no wait, so the input is handled
  // synchronously.
  b->packetInput(bad);
  const auto mid = DefaultSnmp.Copy();
  EXPECT_EQ(mid.InCsumErrors - before.InCsumErrors, 1u);
  // A checksum failure is dropped before the packet counts as received.
  EXPECT_EQ(mid.InPkts - before.InPkts, 0u);
  // Shorter than the cipher header: dropped without a count.
  Bytes tiny(19, 0xAB);
  b->packetInput(tiny);
  const auto after = DefaultSnmp.Copy();
  EXPECT_EQ(after.InCsumErrors, mid.InCsumErrors);
  EXPECT_EQ(after.InPkts, mid.InPkts);
  EXPECT_EQ(after.InErrs, mid.InErrs);

  // The pair still carries traffic after the bad inputs.
  ASSERT_FALSE(a->Write(msg).second);
  EXPECT_EQ(ReadOne(*b), msg);
  a->Close();
  b->Close();
  s->Close();
}

TEST(SessionData, SocketErrorsFailLaterReadsAndWrites) {
  RawPeer peer;
  auto s = DialRaw(peer, 0, 0);
  s->SetNoDelay(-1, -1, -1, 1);  // the first flush sends, whatever the congestion window
  s->GetConn()->Close();         // the receive thread's read fails, and so will writes
  Bytes b(8);
  // A bounded deadline, so the test cannot hang if the socket error never reaches the reader.
  s->SetReadDeadline(std::chrono::steady_clock::now() + kGuard);
  auto [n, rerr] = s->Read(b);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(rerr.Message(), "use of closed network connection");
  EXPECT_FALSE(s->Write(Pattern(4)).second);  // queued; its send failed
  auto [n2, werr] = s->Write(Pattern(4));
  EXPECT_EQ(n2, 0);
  EXPECT_EQ(werr.Message(), "use of closed network connection");
  s->Close();
}

// The hook fires for an arriving message, and once more inside Close before Close returns.
TEST(SessionData, ReadReadyCallbackFiresForMessagesAndClose) {
  const testing::SessionPair pair = MakePair(0, 0);
  auto a = pair.a, b = pair.b;
  std::atomic<int> calls{0};
  b->SetReadReadyCallback([&] { calls.fetch_add(1); });
  ASSERT_FALSE(a->Write(Pattern(5)).second);
  ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 1; }));
  EXPECT_EQ(ReadOne(*b), Pattern(5));
  const int seen = calls.load();
  b->Close();
  EXPECT_EQ(calls.load(), seen + 1);
  // The hook captures calls by reference, so it is cleared before calls goes out of scope.
  b->SetReadReadyCallback(nullptr);
  a->Close();
}

// Counts pooled transmit buffers in use before the sessions exist. After Close, even with unread
// and unacknowledged data, the count must fall back to that base.
TEST(SessionData, PooledBuffersReturnAfterClose) {
  const auto base = XmitPool::Global().InUse();
  {
    RawPeer peer;  // never acknowledges: data stays in flight until Close
    const testing::SessionPair pair = MakePair(10, 3);
    auto a = pair.a, b = pair.b;
    auto s = DialRaw(peer, 10, 3);
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(a->Write(Pattern(900)).second);
      ASSERT_FALSE(s->Write(Pattern(900)).second);
    }
    ReadOne(*b);  // others stay unread
    a->Close();
    b->Close();
    s->Close();
  }
  // Polled, because the buffers may be released after Close returns.
  EXPECT_TRUE(WaitUntil([&] { return XmitPool::Global().InUse() == base; }))
      << XmitPool::Global().InUse() << " vs " << base;
}

}  // namespace
}  // namespace ombrix::kcp
