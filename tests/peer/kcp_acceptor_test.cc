/*
 * Tests for the KCP acceptor, run over the loopback network. They check how a UDP address becomes
 * a table key, the acceptor's defaults and registry creator, binding to a fixed port, to port zero
 * or to a port range, and the log lines each case writes. Through the Server, Recorder and Dial
 * helpers they check what the callback receives: an acceptance comes before the session's packets,
 * packets arrive in order, and one session's slow callback holds up no other session. A
 * hand-driven clock drives the expiry of table entries. Further tests cover a new conversation
 * arriving from a known address and the effects of Stop.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kcp_acceptor_support.h"
#include "ombrix/peer/registry.h"

namespace ombrix::testing::acceptor {
namespace {

using peer::kcp::connTrackKey;
using peer::kcp::kcpAcceptor;
using peer::kcp::newConnTrackKey;

// Builds an IPv4 UdpAddr; the port is stored in network byte order through htons, as sockaddr_in
// expects.
kcp::UdpAddr V4(const char* ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  return kcp::UdpAddr::From(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

// The IPv6 counterpart of V4.
kcp::UdpAddr V6(const char* ip, std::uint16_t port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &sin6.sin6_addr);
  return kcp::UdpAddr::From(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
}

// An IPv4 key has a zero first word, the 32-bit address as its second word and the port as its
// third. An IPv6 key splits the 128-bit address into its high and low 64 bits, with the port last.
TEST(ConnTrackKey, AddressForms) {
  struct Case {
    kcp::UdpAddr addr;
    connTrackKey want;
  };
  const Case cases[] = {
      {V4("192.0.2.1", 5000), {0, 0xC0000201u, 5000}},
      {V4("192.0.2.1", 5001), {0, 0xC0000201u, 5001}},
      {V4("255.255.255.255", 65535), {0, 0xFFFFFFFFu, 65535}},
      {V6("2001:db8::1", 80), {0x20010DB800000000u, 1, 80}},
      {V6("fe80::1:2:3:4", 9), {0xFE80000000000000u, 0x0000000100020003u * 0x10000u + 4, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.String());
    EXPECT_EQ(newConnTrackKey(c.addr), c.want);
  }
  // Two ports of one host are two entries.
  EXPECT_NE(newConnTrackKey(V4("192.0.2.1", 5000)), newConnTrackKey(V4("192.0.2.1", 5001)));
  // Keys that compare equal must also hash equal, whether they are built from an address or
  // written out as literals.
  peer::kcp::connTrackKeyHash h;
  EXPECT_EQ(h(newConnTrackKey(V4("192.0.2.1", 5000))), h(connTrackKey{0, 0xC0000201u, 5000}));
}

// A fresh acceptor has port 0, is not ready and has an empty table; Stop before Start is allowed.
TEST(KcpAcceptor, Defaults) {
  kcpAcceptor acc;
  EXPECT_EQ(acc.TypeName(), "kcp.Acceptor");
  EXPECT_EQ(acc.Port(), 0);
  EXPECT_FALSE(acc.IsReady());
  EXPECT_EQ(acc.TableSize(), 0u);
  acc.EnableCaptureIOPanic(true);
  EXPECT_TRUE(acc.CaptureIOPanic());
  acc.Stop();  // before Start: nothing to stop
  EXPECT_FALSE(acc.IsReady());
}

// The registry builds the acceptor from its type name alone.
TEST(KcpAcceptor, RegisteredCreator) {
  auto p = peer::NewGenericPeer("kcp.Acceptor", "acc", "127.0.0.1:0", nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->TypeName(), "kcp.Acceptor");
  EXPECT_NE(dynamic_cast<kcpAcceptor*>(p.get()), nullptr);
}

// Port 0 lets the system choose; the single info line reports the port that was actually bound,
// and no error is logged.
TEST(KcpAcceptor, PortZeroBindsASystemPort) {
  CaptureLog();
  Server s;
  s.acc->Start();
  ASSERT_TRUE(s.acc->IsReady());
  const int port = s.acc->Port();
  EXPECT_GT(port, 0);
  EXPECT_EQ(LogLines(logs::LevelInformational),
            std::vector<std::string>{"#kcp.listen(acc) 127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(LogLines(logs::LevelError).empty());
  s.acc->Stop();
  EXPECT_FALSE(s.acc->IsReady());
}

// TakePorts(3, 2) holds the first two of three ports, so the range p~p+2 is tried in order. For
// example, with p = 40000, ports 40000 and 40001 fail with one error line each, and 40002 is
// bound.
TEST(KcpAcceptor, PortRangeSkipsTakenPorts) {
  CaptureLog();
  PortRange r = TakePorts(3, 2);
  const int p = r.first;
  Server s("127.0.0.1:" + std::to_string(p) + "~" + std::to_string(p + 2));
  s.acc->Start();
  ASSERT_TRUE(s.acc->IsReady());
  EXPECT_EQ(s.acc->Port(), p + 2);
  const auto errors = LogLines(logs::LevelError);
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_EQ(e.rfind("#kcp.listen failed(acc) ", 0), 0u) << e;
  EXPECT_EQ(LogLines(logs::LevelInformational),
            std::vector<std::string>{"#kcp.listen(acc) 127.0.0.1:" + std::to_string(p + 2)});
}

// With every port taken there are three error lines: one for each port, then the last error once
// more. Port stays 0.
TEST(KcpAcceptor, EveryPortTakenWritesTheLastErrorTwice) {
  CaptureLog();
  PortRange r = TakePorts(2, 2);
  const int p = r.first;
  Server s("127.0.0.1:" + std::to_string(p) + "~" + std::to_string(p + 1));
  s.acc->Start();
  EXPECT_FALSE(s.acc->IsReady());
  EXPECT_EQ(s.acc->Port(), 0);
  const auto errors = LogLines(logs::LevelError);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1], errors[2]);
  EXPECT_EQ(errors[2].rfind("#kcp.listen failed(acc) ", 0), 0u) << errors[2];
  EXPECT_TRUE(LogLines(logs::LevelInformational).empty());
}

// Each case gets a fresh capture, so exactly one error line is expected per address; in each case
// the acceptor stays idle.
TEST(KcpAcceptor, UnparsableAddressIsLoggedAndIdle) {
  struct Case {
    const char* addr;
    const char* line;
  };
  const Case cases[] = {
      {"12346", "#kcp.listen failed(acc) invalid address format"},
      {"127.0.0.1:abc", "#kcp.listen failed(acc) invalid port range"},
      {"127.0.0.1:9000~8000", "#kcp.listen failed(acc) unable to bind to 127.0.0.1:9000~8000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    CaptureLog();
    Server s(c.addr);
    s.acc->Start();
    EXPECT_FALSE(s.acc->IsReady());
    EXPECT_EQ(LogLines(logs::LevelError), std::vector<std::string>{c.line});
  }
}

// prefix followed by i in decimal.
std::string Numbered(const char* prefix, int i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

// The server side of an echo: every packet goes back on its session.
void Echo(const EventPtr& ev) {
  // A packet event is taken to be a RecvMsgEvent, whose Reply sends the same message back on that
  // session.
  if (ev->Message().Is<RawPacket>()) std::static_pointer_cast<RecvMsgEvent>(ev)->Reply(ev->Message());
}

// The echo checks both directions. The recorded entries then show the acceptance first, the two
// packets on the same session, an unnumbered session whose peer is the acceptor, and one table
// entry.
TEST(KcpAcceptor, AcceptsReadsAndReplies) {
  Server s;
  s.rec.SetBefore(Echo);
  s.acc->Start();
  ASSERT_TRUE(s.acc->IsReady());

  auto c = Dial(s.Target());
  WriteText(*c, "hello");
  WriteText(*c, "world");
  EXPECT_EQ(ReadText(*c), "hello");
  EXPECT_EQ(ReadText(*c), "world");

  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == 2; }));
  const auto es = s.rec.Entries();
  ASSERT_EQ(es.size(), 3u);
  EXPECT_TRUE(es[0].accepted);
  EXPECT_EQ(es[1].packet, "hello");
  EXPECT_EQ(es[2].packet, "world");
  EXPECT_EQ(es[1].ses, es[0].ses);
  EXPECT_EQ(es[0].ses->ID(), 0);
  EXPECT_EQ(es[0].ses->Peer(), s.acc.get());
  EXPECT_EQ(s.acc->TableSize(), 1u);
  c->Close();
}

// Index i + 1 skips the acceptance at index 0; 300 packets give KCP's ordering enough traffic to
// be tested.
TEST(KcpAcceptor, ArrivalOrderWithinASession) {
  Server s;
  s.acc->Start();
  auto c = Dial(s.Target());
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) WriteText(*c, Numbered("m", i));
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == kCount; }));
  const auto es = s.rec.Entries();
  ASSERT_TRUE(es[0].accepted);
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(es[i + 1].packet, Numbered("m", i));
  EXPECT_EQ(s.rec.Overlaps(), 0);
  c->Close();
}

// Neither a silent session nor one whose callback blocks holds up a busy
// session or the acceptance of a new one; the slow one's later packets wait
// for it, in order.
TEST(KcpAcceptor, SilentAndSlowSessionsDoNotHoldUpOthers) {
  // The callback for "block" waits on the latch. Recorder adds the entry only after the callback
  // returns, so "block" is not counted until the release.
  Server s;
  std::latch release(1);
  s.rec.SetBefore([&](const EventPtr& ev) {
    const auto* p = ev->Message().As<RawPacket>();
    if (p != nullptr && p->bytes == "block") release.wait();
  });
  s.acc->Start();

  // A session that says one thing and then stays silent.
  auto silent = Dial(s.Target());
  WriteText(*silent, "hi");
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == 1; }));

  auto slow = Dial(s.Target());
  WriteText(*slow, "block");
  WriteText(*slow, "after-1");
  WriteText(*slow, "after-2");
  // The slow session's first packet is in its callback ...
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountAccepted(es) == 2; }));

  auto busy = Dial(s.Target());
  constexpr int kBusy = 200;
  for (int i = 0; i < kBusy; ++i) WriteText(*busy, Numbered("b", i));
  // ... while the busy one is read in full ...
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == 1 + kBusy; }));

  // ... and a newcomer is accepted and read.
  auto late = Dial(s.Target());
  WriteText(*late, "late");
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == 1 + kBusy + 1; }));
  EXPECT_EQ(s.rec.Entries().back().packet, "late");

  release.count_down();
  // The 4 are "late" plus the slow session's three packets, which were freed by the release.
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == 1 + kBusy + 4; }));
  std::vector<std::string> slowPackets;
  // The entries begin with the silent session's acceptance, then its "hi", then the slow session's
  // acceptance.
  Session* slowSes = s.rec.Entries()[2].ses;  // after the silent session's acceptance and packet
  for (const auto& e : s.rec.Entries()) {
    if (!e.accepted && e.ses == slowSes) slowPackets.push_back(e.packet);
  }
  EXPECT_EQ(slowPackets, (std::vector<std::string>{"block", "after-1", "after-2"}));
  EXPECT_EQ(s.rec.Overlaps(), 0);
  for (auto* c : {silent.get(), slow.get(), busy.get(), late.get()}) c->Close();
}

// A hand-driven clock for the table's expiry.
struct FakeClock {
  std::atomic<std::int64_t> offsetMs{0};
  std::function<kcpAcceptor::Clock::time_point()> Fn() {
    const auto base = kcpAcceptor::Clock::now();
    return [this, base] { return base + std::chrono::milliseconds(offsetMs.load()); };
  }
};

// The test expects that a clean pass runs only when a new session arrives and the last pass is at
// least a second old, and that a pass removes every entry older than the one-second TTL. With a at
// 0 ms, b at 2000 ms, c at 2500 ms and d at 4500 ms, the table sizes are 1, 1, 2, 1.
TEST(KcpAcceptor, CleanPassRemovesExpiredEntriesWithoutEvents) {
  Server s;
  FakeClock clock;
  s.acc->SetClock(clock.Fn());
  s.acc->SetSessionTTL(std::chrono::seconds(1));
  s.acc->SetSessionCleanTimeout(std::chrono::seconds(1));
  s.acc->Start();

  auto connect = [&](const std::string& text) {
    const int before = CountAccepted(s.rec.Entries());
    auto c = Dial(s.Target());
    WriteText(*c, text);
    EXPECT_TRUE(s.rec.WaitFor([&](const auto& es) { return CountAccepted(es) == before + 1; }));
    return c;
  };

  auto a = connect("a");
  EXPECT_EQ(s.acc->TableSize(), 1u);
  clock.offsetMs = 2000;  // a expired; the last pass is older than a second
  auto b = connect("b");
  EXPECT_EQ(s.acc->TableSize(), 1u);  // a removed, b entered
  clock.offsetMs = 2500;  // the last pass is only half a second old
  auto c = connect("c");
  EXPECT_EQ(s.acc->TableSize(), 2u);
  clock.offsetMs = 4500;  // b and c expired
  auto d = connect("d");
  EXPECT_EQ(s.acc->TableSize(), 1u);
  // Removing an entry sends no event: only the four acceptances are recorded.
  EXPECT_EQ(CountAccepted(s.rec.Entries()), 4);

  // A removed session is not closed: it is still read.
  WriteText(*a, "a-again");
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) {
    return std::any_of(es.begin(), es.end(), [](const auto& e) { return e.packet == "a-again"; });
  }));
  // A packet from a removed session neither adds an entry nor raises another acceptance.
  EXPECT_EQ(CountAccepted(s.rec.Entries()), 4);
  for (auto* x : {a.get(), b.get(), c.get(), d.get()}) x->Close();
}

// The first datagram of a dialled session carrying the echo packet (FEC data
// shard, one push segment, sn 0), for conversation conv.
Bytes FirstDatagram(std::uint32_t conv) {
  Bytes d = {0x00, 0x00, 0x00, 0x00, 0xf1, 0x00, 0x2a, 0x00, 0, 0, 0, 0, 0x51, 0x00, 0x20, 0x00,
             0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0x10, 0x00, 0x00, 0x00,
             0x10, 0x00, 0xe9, 0x03, 0x0a, 0x07, 'g',  'o',  'o', 'd', 'j', 'o', 'b', 0x12, 0x01, '4'};
  std::memcpy(d.data() + 8, &conv, 4);  // little-endian hosts, as on the wire
  return d;
}

// Two first datagrams with different conversation numbers come from one local socket. The acceptor
// keys on the address, so the second reuses the session, raises a fresh acceptance, and switches
// the KCP session to the new conversation.
TEST(KcpAcceptor, NewConversationFromTheSameAddressReusesTheSession) {
  Server s;
  s.acc->Start();
  auto [sock, err] = kcp::UdpSocket::Bind(kcp::ResolveUDPAddr("127.0.0.1:0").first);
  ASSERT_FALSE(err) << err.Text();
  const auto server = kcp::ResolveUDPAddr(s.Target()).first;

  ASSERT_FALSE(sock->WriteTo(FirstDatagram(0x11223344), server));
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == 1; }));
  ASSERT_FALSE(sock->WriteTo(FirstDatagram(0x55667788), server));
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == 2 && CountAccepted(es) == 2; }));

  // Each conversation: its acceptance, then its packet, on the one session.
  const auto es = s.rec.Entries();
  ASSERT_EQ(es.size(), 4u);
  EXPECT_TRUE(es[0].accepted);
  EXPECT_FALSE(es[1].accepted);
  EXPECT_TRUE(es[2].accepted);
  EXPECT_FALSE(es[3].accepted);
  for (const auto& e : es) EXPECT_EQ(e.ses, es[0].ses);
  // The length is given because the literal holds a zero byte, at which a plain const char*
  // constructor would stop.
  const std::string echoPacket("\x10\x00\xe9\x03\x0a\x07goodjob\x12\x01\x34", 16);
  EXPECT_EQ(es.back().packet, echoPacket);
  EXPECT_EQ(s.acc->TableSize(), 1u);
  auto* ks = dynamic_cast<peer::kcp::kcpSession*>(es[0].ses);
  ASSERT_NE(ks, nullptr);
  EXPECT_EQ(ks->GetKcpSession()->GetConv(), 0x55667788u);
  ASSERT_NE(ks->Key(), nullptr);
  // The session's key is the one derived from the sending socket's address.
  EXPECT_EQ(*ks->Key(), newConnTrackKey(sock->LocalAddr()));
  sock->Close();
}

// Stop only ends listening: the accepted session keeps its KCP session and its table entry, and a
// second Stop does nothing.
TEST(KcpAcceptor, StopEndsAcceptingAndLeavesSessionsOpen) {
  Server s;
  s.acc->Start();
  auto c = Dial(s.Target());
  WriteText(*c, "x");
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == 1; }));
  auto* ks = dynamic_cast<peer::kcp::kcpSession*>(s.rec.Entries()[0].ses);
  ASSERT_NE(ks, nullptr);
  s.acc->Stop();
  EXPECT_FALSE(s.acc->IsReady());
  EXPECT_NE(ks->GetKcpSession(), nullptr);  // not removed
  EXPECT_EQ(s.acc->TableSize(), 1u);
  s.acc->Stop();  // twice is harmless
  c->Close();
}

}  // namespace
}  // namespace ombrix::testing::acceptor
