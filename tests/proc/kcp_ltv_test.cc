/*
 * Covers the kcp.ltv codec and its binding. A packet is a two-byte little-endian size covering the
 * whole packet, a two-byte little-endian message ID, then the codec body. RecvPacket turns one
 * packet into a message, and sendPacket frames one message into a single write. Through
 * BindProcessorHandler the same codec serves a peer's ReadMessage and a session's Send. It needs
 * the session to offer the packet read and write operations too.
 */
#include "ombrix/proc/kcp/ltv.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix/base/fatal.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/proc/processor.h"
#include "peer/fakes.h"
#include "peer/kcp_log_capture.h"
#include "proto/echo_ack.h"

namespace ombrix::proc::kcp {
namespace {

using ombrix::testing::FakePeer;
using ombrix::testing::FakeSession;
using ombrix::testing::LogCapture;

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored.
Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const Bytes kEchoPacket = FromHex("1000e9030a07676f6f646a6f62120134");

AnyMsg Echo(std::string msg, std::string ext) {
  auto e = std::make_shared<proto::EchoAck>();
  e->Msg = std::move(msg);
  e->Ext = std::move(ext);
  return AnyMsg::From(std::move(e));
}

// A packet with the given size field and ID, and body bytes to make up len.
Bytes Packet(std::size_t len, std::uint16_t sizeField, std::uint16_t id) {
  // Below 2 bytes the packet is all zeros, and at 2 or 3 bytes it gets the size field but no ID.
  // Bytes after the header stay zero.
  Bytes p(len, 0);
  if (len >= 2) {
    p[0] = static_cast<std::uint8_t>(sizeField);
    p[1] = static_cast<std::uint8_t>(sizeField >> 8);
  }
  if (len >= 4) {
    p[2] = static_cast<std::uint8_t>(id);
    p[3] = static_cast<std::uint8_t>(id >> 8);
  }
  return p;
}

// An echo packet of exactly total bytes (total >= 135): Msg holds the rest.
Bytes LongEchoPacket(std::size_t total) {
  proto::EchoAck e;
  // The packet is 4 header bytes plus the body, so the text gets total - 7 bytes. For 1472 that is
  // a 1465-byte text, and a packet of 4 + 1468 = 1472 bytes under ID 1001.
  e.Msg.assign(total - 4 - 3, 'x');  // tag, two-byte length, text
  Bytes body = e.Marshal();
  Bytes p = Packet(4 + body.size(), static_cast<std::uint16_t>(4 + body.size()), 1001);
  std::copy(body.begin(), body.end(), p.begin() + 4);
  return p;
}

// Malformed shapes are refused with neither error nor message: fewer than 4 bytes, a size field
// one off from the length either way, and a packet over 1472 bytes. A bare 4-byte header still
// decodes, to an EchoAck with empty text.
TEST(RecvPacket, ParsesOrRefusesEachShape) {
  struct Case {
    const char* name;
    Bytes pkt;
    bool wantMsg;
    std::string wantMsgText;  // EchoAck.Msg when wantMsg
  };
  const Case cases[] = {
      {"the echo packet", kEchoPacket, true, "goodjob"},
      {"empty", {}, false, ""},
      {"3 bytes saying 3", Packet(3, 3, 0), false, ""},
      {"size one more than length", Packet(16, 17, 1001), false, ""},
      {"size one less than length", Packet(16, 15, 1001), false, ""},
      {"1473 bytes saying 1473", Packet(1473, 1473, 1001), false, ""},
      {"the longest accepted packet", LongEchoPacket(1472), true, std::string(1465, 'x')},
      {"header only: empty body", Packet(4, 4, 1001), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from a stale message shows that every case, refusals included, replaces what msg
    // held.
    AnyMsg msg = Echo("stale", "");  // must be replaced
    Error err = RecvPacket(c.pkt, msg);
    EXPECT_FALSE(err) << err.Text();
    ASSERT_EQ(static_cast<bool>(msg), c.wantMsg);
    if (c.wantMsg) {
      ASSERT_TRUE(msg.Is<proto::EchoAck>());
      EXPECT_EQ(msg.As<proto::EchoAck>()->Msg, c.wantMsgText);
    }
  }
  AnyMsg msg;
  ASSERT_FALSE(RecvPacket(kEchoPacket, msg));
  EXPECT_EQ(msg.As<proto::EchoAck>()->Ext, "4");
}

// An ID with no registered codec gives no message and the error text naming that ID in decimal.
TEST(RecvPacket, DecodeFailuresGiveNoMessageAndTheCodecError) {
  AnyMsg msg;
  Error err = RecvPacket(Packet(6, 6, 1234), msg);
  EXPECT_FALSE(msg);
  EXPECT_EQ(err.Text(), "msg not exists, '1234'");

  // A registered ID with a body its codec refuses (a length past the end).
  Bytes bad = FromHex("0700e9030a05ff");
  err = RecvPacket(bad, msg);
  EXPECT_FALSE(msg);
  EXPECT_TRUE(err);
}

// A system message framed by sendPacket, with no session given, decodes back to the same type and
// field value.
TEST(RecvPacket, SystemMessagesTravelUnderTheirHashedIDs) {
  Bytes pkt;
  struct Writer : DataWriter {
    void WriteData(ByteView d) override { out->assign(d.begin(), d.end()); }
    Bytes* out;
  } w;
  w.out = &pkt;
  ASSERT_FALSE(sendPacket(w, nullptr, AnyMsg::Make<SessionClosed>(SessionClosed{CloseReason::Manual})));
  AnyMsg msg;
  ASSERT_FALSE(RecvPacket(pkt, msg));
  ASSERT_TRUE(msg.Is<SessionClosed>());
  EXPECT_EQ(msg.String(), "{Reason:Manual}");
}

// A session of the fake peer that records what is written to it and serves a
// given packet as the one just read.
class PacketSession : public FakeSession, public DataReader, public DataWriter {
 public:
  using FakeSession::FakeSession;
  // Serves in as the packet just read and keeps every write, so tests can compare the exact bytes
  // sent.
  ByteView ReadData() const override { return in; }
  void WriteData(ByteView d) override { written.emplace_back(d.begin(), d.end()); }
  Bytes in;
  std::vector<Bytes> written;
};

// A fake peer named "server" with kcp.ltv bound and a callback that collects events. The name
// shows up in the message log lines the tests search for.
struct BoundPeer {
  BoundPeer() {
    peer.SetName("server");
    BindProcessorHandler(peer, "kcp.ltv", [this](const EventPtr& ev) { delivered.push_back(ev); });
  }
  FakePeer peer{"kcp.Connector"};
  std::shared_ptr<PacketSession> ses = std::make_shared<PacketSession>(&peer);
  std::vector<EventPtr> delivered;
};

// One Send makes exactly one write, holding the whole framed packet.
TEST(SendPacket, FramesSizeIdAndBodyInOneWrite) {
  LogCapture logs;
  BoundPeer b;
  b.ses->Send(Echo("goodjob", "4"));
  ASSERT_EQ(b.ses->written.size(), 1u);
  EXPECT_EQ(b.ses->written[0], kEchoPacket);
  // The message log's send line comes first; nothing at Error level.
  EXPECT_EQ(logs.With("#kcp.send(server)@0").size(), 1u);
  EXPECT_TRUE(logs.Errors().empty());
}

// A type with no codec writes nothing. Through Send, the encode error becomes one Error line,
// while sendPacket returns it directly.
TEST(SendPacket, UnregisteredTypeWritesNothingAndLogsTheEncodeError) {
  struct NotRegistered {
    std::string String() const { return "nr"; }
  };
  LogCapture logs;
  BoundPeer b;
  b.ses->Send(AnyMsg::Make<NotRegistered>());
  EXPECT_TRUE(b.ses->written.empty());
  ASSERT_EQ(logs.Errors().size(), 1u);
  EXPECT_NE(logs.Errors()[0].find("send message encode error: msg not exists, 'nr'"),
            std::string::npos)
      << logs.Errors()[0];

  struct Writer : DataWriter {
    void WriteData(ByteView) override { ++writes; }
    int writes = 0;
  } w;
  Error err = sendPacket(w, nullptr, AnyMsg::Make<NotRegistered>());
  EXPECT_EQ(err.Text(), "msg not exists, 'nr'");
  EXPECT_EQ(w.writes, 0);
}

// Reply and Send on a received event both write to the event's session and produce identical
// bytes.
TEST(KCPMessageTransmitter, ReplyAndSendWriteTheSamePacketOnTheSameSession) {
  BoundPeer b;
  RecvMsgEvent ev(b.ses, Echo("x", ""));
  ev.Reply(Echo("goodjob", "4"));
  ev.Send(Echo("goodjob", "4"));
  ASSERT_EQ(b.ses->written.size(), 2u);
  EXPECT_EQ(b.ses->written[0], kEchoPacket);
  EXPECT_EQ(b.ses->written[1], b.ses->written[0]);
}

TEST(KCPMessageTransmitter, ReceiveDecodesThePacketJustReadAndAlwaysLogsIt) {
  LogCapture logs;
  BoundPeer b;
  AnyMsg msg;
  b.ses->in = kEchoPacket;
  EXPECT_FALSE(b.peer.ReadMessage(*b.ses, msg));
  ASSERT_TRUE(msg.Is<proto::EchoAck>());
  EXPECT_EQ(msg.As<proto::EchoAck>()->Ext, "4");

  // A 2-byte packet is refused without error or message, but the receive is still logged, so two
  // reads leave two recv lines.
  b.ses->in = Packet(2, 2, 0);
  EXPECT_FALSE(b.peer.ReadMessage(*b.ses, msg));
  EXPECT_FALSE(msg);
  EXPECT_EQ(logs.With("#kcp.recv(server)@0").size(), 2u);
  EXPECT_TRUE(logs.Errors().empty());
}

// A plain FakeSession lacks the packet read and write operations, so both directions raise
// FatalError.
TEST(KCPMessageTransmitter, SessionsWithoutThePacketOperationsAreProgrammingErrors) {
  FakePeer peer;
  BindProcessorHandler(peer, "kcp.ltv", nullptr);
  auto plain = std::make_shared<FakeSession>(&peer);
  AnyMsg msg;
  EXPECT_THROW((void)peer.ReadMessage(*plain, msg), FatalError);
  EXPECT_THROW(plain->Send(Echo("a", "b")), FatalError);
}

// ProcEvent runs the callback synchronously on the calling thread, with the same event pointer it
// was given.
TEST(LtvBinder, InstallsTransmitterAndCallbackWithoutHookerOrQueue) {
  BoundPeer b;
  // The callback runs on the delivering thread with the very event handed in.
  auto ev = std::make_shared<RecvMsgEvent>(b.ses, Echo("a", ""));
  std::thread::id ranOn;
  BindProcessorHandler(b.peer, "kcp.ltv", [&](const EventPtr& got) {
    ranOn = std::this_thread::get_id();
    b.delivered.push_back(got);
  });
  b.peer.ProcEvent(ev);
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], ev);
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // A hooker set before binding stays: the binder does not touch that slot.
  struct CountingHooker : EventHooker {
    EventPtr OnInboundEvent(const EventPtr& e) override {
      ++in;
      return e;
    }
    EventPtr OnOutboundEvent(const EventPtr& e) override { return e; }
    int in = 0;
  };
  // Binding again replaces the callback but keeps the hooker, so the next event passes through the
  // hooker once and is still delivered.
  auto hooker = std::make_shared<CountingHooker>();
  b.peer.SetHooker(hooker);
  BindProcessorHandler(b.peer, "kcp.ltv", [&](const EventPtr& got) { b.delivered.push_back(got); });
  b.peer.ProcEvent(ev);
  EXPECT_EQ(hooker->in, 1);
  EXPECT_EQ(b.delivered.size(), 2u);
}

// Extra binding arguments are accepted and ignored.
TEST(LtvBinder, IsRegisteredFromTheStart) {
  FakePeer peer;
  // BindProcessorHandler raises FatalError for an unknown name.
  EXPECT_NO_THROW(BindProcessorHandler(peer, "kcp.ltv", nullptr, {std::string("ignored")}));
}

}  // namespace
}  // namespace ombrix::proc::kcp
