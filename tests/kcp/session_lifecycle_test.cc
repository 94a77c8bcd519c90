// Session creation, dialing, settings, read-outs and Close; the UDP address
// and socket layer underneath.
#include <gtest/gtest.h>

#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/listener.h"
#include "ombrix/kcp/snmp.h"
#include "session_support.h"
#include "test_cipher.h"

namespace ombrix::kcp {
namespace {

using testing::RawPeer;

// One expected layout: the FEC counts, whether a cipher is used, and the reserved bytes and
// segment size the engine should report.
struct Layout {
  int ds, ps;
  bool cipher;
  std::uint32_t reserved, mss;
};

std::shared_ptr<UDPSession> Dial(const RawPeer& peer, int ds, int ps,
                                 std::shared_ptr<BlockCrypt> cipher = nullptr) {
  auto [s, err] = DialWithOptions(peer.Text(), std::move(cipher), ds, ps);
  EXPECT_FALSE(err) << err.Text();
  return s;
}

// Reads reserved and mss from the engine inside InspectKCP and returns them as a pair.
std::pair<std::uint32_t, std::uint32_t> ReservedAndMss(UDPSession& s) {
  std::pair<std::uint32_t, std::uint32_t> r;
  s.InspectKCP([&](const KCP& k) { r = {k.reserved, k.mss}; });
  return r;
}

// Segment size is 1400 - 24 - reserved, where 8 bytes are reserved for 10+3 FEC, 20 for the cipher
// and 28 for both; for example, 1400 - 24 - 28 = 1348. A zero count on either FEC side, or a
// 200+100 group, reserves nothing.
TEST(SessionLifecycle, HeaderBytesForEachLayout) {
  for (const Layout c :
       {Layout{10, 3, false, 8, 1368}, Layout{0, 0, true, 20, 1356}, Layout{10, 3, true, 28, 1348},
        Layout{0, 0, false, 0, 1376}, Layout{0, 3, false, 0, 1376}, Layout{10, 0, false, 0, 1376},
        Layout{200, 100, false, 0, 1376}}) {
    SCOPED_TRACE(::testing::Message() << c.ds << "+" << c.ps << " cipher " << c.cipher);
    RawPeer peer;
    auto s = Dial(peer, c.ds, c.ps, c.cipher ? std::make_shared<testing::XorCipher>() : nullptr);
    EXPECT_EQ(s->HeaderSize(), static_cast<int>(c.reserved));
    EXPECT_EQ(ReservedAndMss(*s), std::make_pair(c.reserved, c.mss));
    s->Close();
  }
}

TEST(SessionLifecycle, DialCountsAndDefaults) {
  // The counters are shared across tests, so only differences from this snapshot are checked.
  const auto before = DefaultSnmp.Copy();
  RawPeer peer;
  auto s = Dial(peer, 10, 3);
  auto s2 = Dial(peer, 10, 3);
  const auto mid = DefaultSnmp.Copy();
  EXPECT_EQ(mid.ActiveOpens - before.ActiveOpens, 2u);
  EXPECT_EQ(mid.CurrEstab - before.CurrEstab, 2u);
  EXPECT_GE(mid.MaxConn, mid.CurrEstab);
  EXPECT_NE(s->GetConv(), s2->GetConv());  // random; equal with odds 2^-32
  EXPECT_EQ(s->RemoteAddr(), peer.Addr());
  EXPECT_EQ(s->RemoteAddr().String(), peer.Text());
  EXPECT_NE(s->LocalAddr().Port(), 0);
  // A fresh session has the default RTO and no round-trip samples yet.
  EXPECT_EQ(s->GetRTO(), kDefaultRto);
  EXPECT_EQ(s->GetSRTT(), 0);
  EXPECT_EQ(s->GetSRTTVar(), 0);
  s->InspectKCP([&](const KCP& k) {
    EXPECT_EQ(k.conv, s->GetConv());
    EXPECT_EQ(k.mtu, kDefaultMtu);
    EXPECT_EQ(k.snd_wnd, kDefaultSndWnd);
    EXPECT_EQ(k.stream, 0);
  });

  EXPECT_FALSE(s->Close());
  // The first Close succeeds. The second returns closed pipe and must not lower CurrEstab a second
  // time.
  const Error again = s->Close();
  EXPECT_TRUE(again.Is(ErrClosedPipe()));
  EXPECT_EQ(again.Message(), "io: read/write on closed pipe");
  EXPECT_EQ(DefaultSnmp.CurrEstab.load() - before.CurrEstab, 1u);
  EXPECT_FALSE(s2->Close());
  EXPECT_EQ(DefaultSnmp.CurrEstab.load(), before.CurrEstab);
  // A dialled session closes the socket it created.
  EXPECT_TRUE(s->GetConn()->Closed());
}

TEST(SessionLifecycle, DialRejectsBadAddresses) {
  // Inputs: a missing port, an unclosed bracket, a port above 65535, unbracketed colons, and text
  // after the bracket. None of them may count as an active open.
  for (const char* addr : {"127.0.0.1", "[::1", "127.0.0.1:70000", "1:2:3", "[::1]x"}) {
    SCOPED_TRACE(addr);
    const auto before = DefaultSnmp.ActiveOpens.load();
    auto [s, err] = DialWithOptions(addr, nullptr, 10, 3);
    EXPECT_TRUE(err);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(DefaultSnmp.ActiveOpens.load(), before);
  }
}

TEST(SessionLifecycle, DialSendsNothingAndAcceptsWritesAtOnce) {
  RawPeer peer;
  auto s = Dial(peer, 10, 3);
  EXPECT_FALSE(peer.Recv(std::chrono::milliseconds(150)));  // no handshake
  EXPECT_FALSE(s->Write(testing::Pattern(3)).second);
  // The first Write sends at once, with no handshake before it.
  EXPECT_TRUE(peer.Recv());
  s->Close();
}

TEST(SessionLifecycle, DialOverIPv6Loopback) {
  auto [sock, err] = UdpSocket::Bind(ResolveUDPAddr("[::1]:0").first);
  // Skips on hosts without an IPv6 loopback.
  if (err) GTEST_SKIP() << "no IPv6 loopback: " << err.Text();
  auto [s, derr] =
      DialWithOptions("[::1]:" + std::to_string(sock->LocalAddr().Port()), nullptr, 0, 0);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_TRUE(s->RemoteAddr().IsV6());
  ASSERT_FALSE(s->Write(testing::Pattern(4)).second);
  Bytes b(64);
  UdpAddr from;
  auto [n, rerr] = sock->ReadFrom(b, from);
  ASSERT_FALSE(rerr);
  // With no FEC and no cipher, the datagram is the engine header plus the 4 payload bytes.
  EXPECT_EQ(n, static_cast<int>(kHeaderSize) + 4);
  // The source address prints in bracketed IPv6 form with the session's local port.
  EXPECT_EQ(from.String(), "[::1]:" + std::to_string(s->LocalAddr().Port()));
  s->Close();
  sock->Close();
}

TEST(SessionLifecycle, SetMtu) {
  RawPeer peer;
  auto s = Dial(peer, 10, 3);
  // An MTU above 1500 is refused, and the segment size stays at the 10+3 value of 1368.
  EXPECT_FALSE(s->SetMtu(1501));
  EXPECT_EQ(ReservedAndMss(*s).second, 1368u);
  EXPECT_TRUE(s->SetMtu(1500));
  // 1500 - 24 engine header bytes - 8 FEC bytes = 1468.
  EXPECT_EQ(ReservedAndMss(*s).second, 1500u - 24 - 8);
  EXPECT_TRUE(s->SetMtu(40));  // refused by the engine, not reported
  EXPECT_EQ(ReservedAndMss(*s).second, 1500u - 24 - 8);
  EXPECT_TRUE(s->SetMtu(600));
  // 600 - 24 - 8 = 568, so a smaller MTU is accepted after a larger one.
  EXPECT_EQ(ReservedAndMss(*s).second, 600u - 24 - 8);
  s->Close();
}

TEST(SessionLifecycle, EngineSettingsReachTheEngine) {
  RawPeer peer;
  auto s = Dial(peer, 0, 0);
  // A zero receive window leaves the default in place, as the check on rcv_wnd below shows.
  s->SetWindowSize(128, 0);
  s->SetStreamMode(true);
  s->SetNoDelay(1, 10, 2, 1);
  s->InspectKCP([](const KCP& k) {
    EXPECT_EQ(k.snd_wnd, 128u);
    EXPECT_EQ(k.rcv_wnd, kDefaultRcvWnd);
    EXPECT_EQ(k.stream, 1);
    EXPECT_EQ(k.nodelay, 1u);
    EXPECT_EQ(k.interval, 10u);
    EXPECT_EQ(k.fastresend, 2);
    EXPECT_EQ(k.nocwnd, 1);
  });
  s->SetStreamMode(false);
  s->InspectKCP([](const KCP& k) { EXPECT_EQ(k.stream, 0); });
  s->Close();
}

TEST(SessionLifecycle, WriteDelayHoldsDataUntilTheNextUpdate) {
  RawPeer peer;
  auto s = Dial(peer, 0, 0);
  // With write delay on, Write only queues the data; the datagram shows up after the periodic
  // update.
  s->SetWriteDelay(true);
  ASSERT_FALSE(s->Write(testing::Pattern(9)).second);
  // The periodic update sends it (within one interval, 100 ms by default).
  auto d = peer.Recv();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), kHeaderSize + 9);
  s->Close();
}

TEST(SessionLifecycle, SocketSettingsOnDialledAndAcceptedSessions) {
  RawPeer peer;
  auto s = Dial(peer, 0, 0);
  // The dialled session owns its socket, so socket options succeed.
  EXPECT_FALSE(s->SetDSCP(46));
  EXPECT_FALSE(s->SetReadBuffer(1 << 16));
  EXPECT_FALSE(s->SetWriteBuffer(1 << 16));

  auto [l, lerr] = ListenWithOptions("127.0.0.1:0", nullptr, 0, 0);
  ASSERT_FALSE(lerr) << lerr.Text();
  // A session built on the listener's socket, as an accepted session would be, rejects every
  // socket option with ErrInvalidOperation.
  auto accepted = newUDPSession(77, 0, 0, l.get(), l->GetConn(), false, peer.Addr(), nullptr);
  for (const Error& err : {accepted->SetDSCP(46), accepted->SetReadBuffer(1 << 16),
                           accepted->SetWriteBuffer(1 << 16)}) {
    EXPECT_TRUE(err.Is(ErrInvalidOperation()));
    EXPECT_EQ(err.Message(), "invalid operation");
  }
  const auto passive = DefaultSnmp.PassiveOpens.load();
  // Creating that session counted as at least one passive open.
  EXPECT_GE(passive, 1u);
  EXPECT_FALSE(accepted->Close());
  EXPECT_FALSE(l->GetConn()->Closed());  // the listener's socket stays open
  // A second Close on the accepted session reports closed pipe.
  EXPECT_TRUE(accepted->Close().Is(ErrClosedPipe()));
  l->Close();

  s->Close();
  EXPECT_TRUE(s->SetDSCP(46).Is(ErrInvalidOperation()));  // the socket is gone
}

TEST(SessionLifecycle, BorrowedSocketStaysOpenAfterClose) {
  RawPeer peer;
  auto [sock, err] = UdpSocket::Open(AF_INET);
  ASSERT_FALSE(err);
  // A session built on a socket it was handed, with no listener.
  auto s = newUDPSession(5, 10, 3, nullptr, sock, false, peer.Addr(), nullptr);
  ASSERT_FALSE(s->Write(testing::Pattern(3)).second);
  EXPECT_FALSE(s->Close());  // returns although its receive thread still waits
  s.reset();
  // Dropping the session leaves the handed-in socket open and still writable.
  EXPECT_FALSE(sock->Closed());
  const Bytes ping = {9};
  ASSERT_FALSE(sock->WriteTo(ping, peer.Addr()));
  EXPECT_FALSE(sock->Close());  // ends the session's former receive thread
}

TEST(SessionLifecycle, WritesAfterCloseFail) {
  RawPeer peer;
  auto s = Dial(peer, 10, 3);
  s->Close();
  auto [n, err] = s->Write(testing::Pattern(3));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err.Is(ErrClosedPipe()));
  Bytes b(8);
  auto [rn, rerr] = s->Read(b);
  EXPECT_EQ(rn, 0);
  EXPECT_TRUE(rerr.Is(ErrClosedPipe()));
}

TEST(SessionLifecycle, DroppedSessionStopsCleanly) {
  const auto before = DefaultSnmp.CurrEstab.load();
  {
    RawPeer peer;
    auto s = Dial(peer, 10, 3);
    ASSERT_FALSE(s->Write(testing::Pattern(30)).second);
  }  // never closed: dropping the last reference stops it
  // CurrEstab must return to its old value once the dropped session stops. It is polled because
  // that may lag the end of the scope.
  EXPECT_TRUE(testing::WaitUntil([&] { return DefaultSnmp.CurrEstab.load() == before; }));
}

TEST(UdpAddr, TextFormsAndEquality) {
  struct Case {
    const char* in;
    const char* text;
    bool v4;
  };
  for (const Case c :
       {Case{"127.0.0.1:80", "127.0.0.1:80", true}, Case{"[::1]:5", "[::1]:5", false},
        Case{"localhost:9", "127.0.0.1:9", true}, Case{"[::ffff:10.0.0.1]:7", "10.0.0.1:7", true},
        Case{":12346", "[::]:12346", false}}) {
    SCOPED_TRACE(c.in);
    auto [a, err] = ResolveUDPAddr(c.in);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(a.String(), c.text);
    EXPECT_EQ(a.IsV4(), c.v4);
    // Resolving the canonical text yields an address equal to the original.
    EXPECT_EQ(a, ResolveUDPAddr(c.text).first);
  }
  // Both port and host take part in equality. A default address equals no resolved one and prints
  // as empty.
  EXPECT_FALSE(ResolveUDPAddr("127.0.0.1:80").first == ResolveUDPAddr("127.0.0.1:81").first);
  EXPECT_FALSE(ResolveUDPAddr("127.0.0.1:80").first == ResolveUDPAddr("127.0.0.2:80").first);
  EXPECT_FALSE(ResolveUDPAddr("127.0.0.1:80").first == UdpAddr());
  EXPECT_EQ(UdpAddr().String(), "");
}

TEST(UdpSocket, DualStackSocketReportsPlainIPv4Sources) {
  // An AF_UNSPEC socket receives from an IPv4 client and reports the source in plain IPv4 form,
  // equal to the client's loopback address.
  auto [server, err] = UdpSocket::Open(AF_UNSPEC);
  ASSERT_FALSE(err);
  auto [client, cerr] = UdpSocket::Open(AF_INET);
  ASSERT_FALSE(cerr);
  const UdpAddr to = testing::Loopback(server->LocalAddr().Port());
  const Bytes ping = {1, 2, 3};
  ASSERT_FALSE(client->WriteTo(ping, to));
  Bytes b(16);
  UdpAddr from;
  auto [n, rerr] = server->ReadFrom(b, from);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(from, testing::Loopback(client->LocalAddr().Port()));
  // Replying to the reported source must reach the IPv4 client.
  ASSERT_FALSE(server->WriteTo(ping, from));  // back to the IPv4 peer
  auto [n2, rerr2] = client->ReadFrom(b, from);
  ASSERT_FALSE(rerr2);
  EXPECT_EQ(n2, 3);
  // Close succeeds once. A second Close, and any write or read afterwards, return errors.
  EXPECT_FALSE(server->Close());
  EXPECT_TRUE(server->Close());
  EXPECT_TRUE(server->WriteTo(ping, from));
  EXPECT_TRUE(server->ReadFrom(b, from).second);
}

}  // namespace
}  // namespace ombrix::kcp
