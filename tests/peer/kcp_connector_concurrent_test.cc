#include "peer/kcp_connector_support.h"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ombrix/core/sysmsg.h"
#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/session.h"
#include "ombrix/kcp/udp_socket.h"
#include "peer/kcp_log_capture.h"
#include "proto/echo_ack.h"

namespace ombrix::peer::kcp {
namespace {

using ombrix::testing::LogCapture;
using namespace std::chrono_literals;

TEST(KcpConnector, ExchangesWithAServerAndStopsAfterOneFailedRead) {
  LogCapture logs;
  Server server;
  Recorder rec;
  auto p = NewConnector(server.Addr(), rec);
  p->Start();

  // The first event is SessionConnected; the echo sent from it reaches the
  // server as one packet.
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_TRUE(rec.Events()[0]->Message().Is<SessionConnected>());
  EXPECT_EQ(rec.Events()[0]->Session(), p->Session());
  EXPECT_TRUE(p->IsReady());
  EXPECT_EQ(p->Session()->ID(), 0);
  EXPECT_FALSE(p->Session()->LocalAddress().empty());
  auto ses = server.Accept();
  ASSERT_NE(ses, nullptr);
  EXPECT_EQ(server.ReadPacket(*ses), kEchoPacket);

  // A 2-byte packet is dropped without event or Error line; the echo after it
  // is delivered.
  const std::uint8_t shortPkt[] = {0x02, 0x00};
  ASSERT_FALSE(ses->Write(shortPkt).second);
  ASSERT_FALSE(ses->Write(kEchoPacket).second);
  ASSERT_TRUE(rec.WaitFor(2));
  auto events = rec.Events();
  ASSERT_EQ(events.size(), 2u);
  ASSERT_TRUE(events[1]->Message().Is<proto::EchoAck>());
  EXPECT_EQ(events[1]->Message().As<proto::EchoAck>()->Msg, "goodjob");
  EXPECT_EQ(logs.With("#kcp.recv(server)@0").size(), 2u);
  EXPECT_TRUE(logs.Errors().empty());
  EXPECT_TRUE(p->IsRunning());

  // Stop closes the transport: a read blocked on it fails once (one Error
  // line) and the loop ends; a loop between two reads just ends.
  p->Stop();
  EXPECT_FALSE(p->IsRunning());
  EXPECT_TRUE(p->IsReady());
  p.reset();  // joins the connect thread
  const auto errors = logs.Errors();
  ASSERT_LE(errors.size(), 1u);
  for (const auto& e : errors) {
    EXPECT_NE(e.find("kcp读取错误 io: read/write on closed pipe"), std::string::npos) << e;
  }
  EXPECT_EQ(rec.Events().size(), 2u);
}

TEST(KcpConnector, ClosingTheSessionEndsTheReadingLoop) {
  LogCapture logs;
  Server server;
  Recorder rec(false);
  auto p = NewConnector(server.Addr(), rec);
  p->Start();
  ASSERT_TRUE(rec.WaitFor(1));
  ASSERT_TRUE(Eventually([&] { return p->IsRunning(); }));

  p->Session()->Close();
  // One Error line for the failed read, then the loop ends by itself instead
  // of failing read after read.
  ASSERT_TRUE(Eventually([&] { return !p->IsRunning(); }));
  p.reset();
  EXPECT_EQ(logs.Errors().size(), 1u);
  EXPECT_EQ(rec.Events().size(), 1u);
}

TEST(KcpConnector, StopBeforeTheDialEndsIsHonoured) {
  LogCapture logs;
  Server server;
  Recorder rec;
  auto p = NewConnector(server.Addr(), rec);
  // Stop first: the connect thread finds the stop once dialled, closes the
  // new transport session, delivers nothing and does not read.
  p->Stop();
  p->Start();
  ASSERT_TRUE(Eventually([&] { return p->IsReady(); }));
  p.reset();
  EXPECT_TRUE(rec.Events().empty());
  EXPECT_TRUE(logs.Errors().empty());
}

TEST(KcpConnector, StopRightAfterStartEndsTheConnectThread) {
  for (int i = 0; i < 20; ++i) {
    LogCapture logs;
    Server server;
    Recorder rec(false);
    auto p = NewConnector(server.Addr(), rec);
    p->Start();
    p->Stop();
    p.reset();  // must not hang, whatever the connect thread was doing
    // At most the connection event, and at most the one failed read.
    for (const auto& ev : rec.Events()) EXPECT_TRUE(ev->Message().Is<SessionConnected>());
    EXPECT_LE(rec.Events().size(), 1u);
    EXPECT_LE(logs.Errors().size(), 1u);
  }
}

TEST(KcpConnector, WithoutAServerItStillSendsItsFirstDatagram) {
  // The datagram of the echo packet: FEC header (seqid 0, flag 0xF1, size 42),
  // one push segment (conv at 8..11, ts at 16..19 vary), the packet.
  const std::string kWant =
      "00000000f1002a004433221151002000000000000000000000000000100000001000e9030a07676f6f646a6f62120134";
  auto [addr, rerr] = ::ombrix::kcp::ResolveUDPAddr("127.0.0.1:0");
  ASSERT_FALSE(rerr);
  auto [sock, berr] = ::ombrix::kcp::UdpSocket::Bind(addr);
  ASSERT_FALSE(berr) << berr.Text();

  LogCapture logs;
  Recorder rec;
  auto p = NewConnector(sock->LocalAddr().String(), rec);
  p->Start();
  ASSERT_TRUE(rec.WaitFor(1));
  EXPECT_TRUE(rec.Events()[0]->Message().Is<SessionConnected>());

  std::array<std::uint8_t, 2048> buf{};
  ::ombrix::kcp::UdpAddr from;
  auto [n, err] = sock->ReadFrom(buf, from);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(static_cast<std::size_t>(n) * 2, kWant.size());
  std::string hex;
  for (int i = 0; i < n; ++i) hex += fmt::format("{:02x}", buf[static_cast<std::size_t>(i)]);
  for (std::size_t i : {8u, 9u, 10u, 11u, 16u, 17u, 18u, 19u}) hex.replace(i * 2, 2, kWant.substr(i * 2, 2));
  EXPECT_EQ(hex, kWant);
  p->Stop();
  (void)sock->Close();
}

TEST(KcpSession, WithoutTransportWritesAreDroppedAndReadsFail) {
  LogCapture logs;
  Recorder rec;
  auto p = NewConnector("127.0.0.1:1", rec);
  auto ses = p->Session();
  ses->WriteData(kEchoPacket);
  ses->Send(Echo("goodjob", "4"));  // logged by the message log, written nowhere
  ses->Close();
  std::array<std::uint8_t, 64> buf{};
  Error err = ses->Recv(buf);
  EXPECT_TRUE(err.Is(::ombrix::kcp::ErrClosedPipe()));
  EXPECT_TRUE(ses->ReadData().empty());
  EXPECT_EQ(logs.Errors().size(), 1u);
  EXPECT_TRUE(rec.Events().empty());
}

TEST(KcpSession, AReadPastItsDeadlineIsNeitherLoggedNorParsed) {
  auto [addr, rerr] = ::ombrix::kcp::ResolveUDPAddr("127.0.0.1:0");
  ASSERT_FALSE(rerr);
  auto [sock, berr] = ::ombrix::kcp::UdpSocket::Bind(addr);
  ASSERT_FALSE(berr) << berr.Text();
  auto [udpSes, derr] = ::ombrix::kcp::DialWithOptions(sock->LocalAddr().String(), nullptr, 10, 3);
  ASSERT_FALSE(derr) << derr.Text();

  LogCapture logs;
  Recorder rec;
  auto p = NewConnector("127.0.0.1:1", rec);
  p->Session()->SetKcpSession(udpSes);
  (void)udpSes->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  std::array<std::uint8_t, 64> buf{};
  EXPECT_TRUE(p->Session()->Recv(buf).Is(::ombrix::kcp::ErrTimeout()));
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_TRUE(rec.Events().empty());
  (void)udpSes->Close();
  (void)sock->Close();
}

}  // namespace
}  // namespace ombrix::peer::kcp
