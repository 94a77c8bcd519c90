/*
 * Tests the message log writer: WriteRecvLogger and WriteSendLogger each write one debug-level
 * line per message, giving transport tag, direction, peer name, session ID, encoded length, short
 * type name and text form. IsMsgLogValid filters those lines by the current mode and by the black
 * and white ID lists. A size codec registered once through logger() makes the encoded length equal
 * Ping::Size, so each test picks the length it expects. Mode, lists, peer name, session ID and
 * captured lines are shared between tests, so SetUp resets all of them before each test.
 */
#include "ombrix/msglog/msglog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ombrix/base/fatal.h"
#include "ombrix/core/codec.h"
#include "ombrix/core/message_meta.h"
#include "ombrix/log/log.h"
#include "ombrix/logs/logger.h"
#include "peer/fakes.h"
#include "support/log_capture.h"

namespace ombrix::msglog {
namespace {

using ombrix::testing::FakePeer;
using ombrix::testing::FakeSession;

// A message whose encoding is Size bytes long.
struct Ping {
  // Registration is by this full name, yet the logged lines show only the part after the last dot,
  // "Ping".
  static constexpr std::string_view kFullName = "msglogtest.Ping";
  int Size = 0;
  // Supplies the text after "| "; Quiet has no String(), so its lines end with an empty text.
  std::string String() const { return "Size:" + std::to_string(Size); }
};

// A registered message without a text form.
struct Quiet {
  static constexpr std::string_view kFullName = "msglogtest.Quiet";
};

// Not registered.
struct Stray {
  // Has a text form but no full name and no registration, so its line has an empty type name and
  // the filter treats it as ID 0.
  std::string String() const { return "stray"; }
};

// Carries another message.
struct Wrapper {
  AnyMsg Inner;
  // The logger unwraps a message through Message(), so the line and the filter both use Ping
  // rather than Wrapper.
  AnyMsg Message() const { return Inner; }
};

struct SizeCodec : Codec {
  Error Decode(ByteView, const AnyMsg&) const override { return {}; }
  // The encoding is Size zero bytes; a negative Size fails, and the line then shows len 0.
  Error Encode(const AnyMsg& msg, ContextSet*, Bytes& out) const override {
    if (auto* p = msg.As<Ping>()) {
      if (p->Size < 0) return Error("negative size");
      out.assign(static_cast<std::size_t>(p->Size), 0);
    } else {
      // Any message other than Ping encodes to nothing, which is why Quiet logs len 0.
      out.clear();
    }
    return {};
  }
  std::string_view MimeType() const override { return "application/x-size"; }
  std::string_view Name() const override { return "msglogtest.size"; }
};

constexpr std::int64_t kPingID = 4101;
constexpr std::int64_t kQuietID = 4102;

// The function-local static makes registering Ping and Quiet and installing the capture happen
// once, whichever test runs first; the codec is static because its address is handed to both
// MessageMeta entries.
std::shared_ptr<logs::OrvLogger>& logger() {
  static std::shared_ptr<logs::OrvLogger> lg = [] {
    static SizeCodec codec;
    RegisterMessageMeta(std::make_unique<MessageMeta>(&codec, MessageTypeOf<Ping>(), kPingID));
    RegisterMessageMeta(std::make_unique<MessageMeta>(&codec, MessageTypeOf<Quiet>(), kQuietID));
    return ombrix::testing::InstallLogCapture();
  }();
  return lg;
}

struct MsgLogTest : ::testing::Test {
  FakePeer peer;
  std::shared_ptr<FakeSession> ses = std::make_shared<FakeSession>(&peer);

  void SetUp() override {
    // Lines are written only at debug level, as NothingIsWrittenBelowDebugLevel checks.
    logger()->SetLevel(logs::LevelDebug);
    SetCurrMsgLogMode(MsgLogModeShowAll);
    ClearMsgLogIDs(MsgIDList::Black);
    ClearMsgLogIDs(MsgIDList::White);
    peer.SetName("server");
    ses->SetID(7);
    ombrix::testing::ClearCapturedLines();
  }

  // The lines written since SetUp, without the logger's level prefix.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (auto& [level, text] : ombrix::testing::CapturedLines()) {
      EXPECT_EQ(level, logs::LevelDebug) << text;
      auto hash = text.find('#');
      // A line without '#' is kept whole, so an unexpected format still shows up in the mismatch.
      out.push_back(hash == std::string::npos ? text : text.substr(hash));
    }
    return out;
  }

  static AnyMsg MakePing(int size) {
    auto m = AnyMsg::Make<Ping>();
    m.As<Ping>()->Size = size;
    return m;
  }
};

TEST_F(MsgLogTest, RecvAndSendLines) {
  WriteRecvLogger("kcp", *ses, MakePing(12));
  WriteSendLogger("udp", *ses, MakePing(3));
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "#kcp.recv(server)@7 len: 12 Ping | Size:12",
                         "#udp.send(server)@7 len: 3 Ping | Size:3",
                     }));
}

TEST_F(MsgLogTest, NullUnregisteredAndTextlessMessages) {
  WriteRecvLogger("kcp", *ses, AnyMsg());
  WriteRecvLogger("kcp", *ses, AnyMsg::Make<Stray>());
  WriteRecvLogger("kcp", *ses, AnyMsg::Make<Quiet>());
  WriteRecvLogger("kcp", *ses, MakePing(-1));  // encoding fails: size 0
  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "#kcp.recv(server)@7 len: 0  | ",
                         "#kcp.recv(server)@7 len: 0  | stray",
                         "#kcp.recv(server)@7 len: 0 Quiet | ",
                         "#kcp.recv(server)@7 len: 0 Ping | Size:-1",
                     }));
}

TEST_F(MsgLogTest, WrapperIsLoggedAsTheMessageItCarries) {
  auto w = AnyMsg::Make<Wrapper>(Wrapper{MakePing(5)});
  WriteSendLogger("kcp", *ses, w);
  EXPECT_EQ(Lines(), (std::vector<std::string>{"#kcp.send(server)@7 len: 5 Ping | Size:5"}));
  // The filter sees the carried message's ID too.
  SetCurrMsgLogMode(MsgLogModeWhiteList);
  AddMsgLogID(MsgIDList::White, kPingID);
  WriteSendLogger("kcp", *ses, w);
  // Lines() counts everything since SetUp: the unfiltered first line plus the second, which passes
  // the white list because the filter checks Ping's ID.
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(MsgLogTest, FilterModes) {
  struct Case {
    MsgLogMode mode;
    std::vector<std::int64_t> black, white;
    bool ping, quiet, unregistered;
  };
  // Each case gives mode, list contents and the expected validity of Ping, Quiet and an
  // unregistered message (ID 0). ShowAll ignores the black list, Mute ignores the white list, a
  // black list of {0} hides only unregistered messages, an empty white list hides everything, and
  // the unknown mode 9 shows all.
  const Case cases[] = {
      {MsgLogModeShowAll, {kPingID}, {}, true, true, true},
      {MsgLogModeMute, {}, {kPingID, kQuietID, 0}, false, false, false},
      {MsgLogModeBlackList, {}, {}, true, true, true},
      {MsgLogModeBlackList, {kPingID}, {}, false, true, true},
      {MsgLogModeBlackList, {0}, {}, true, true, false},
      {MsgLogModeWhiteList, {}, {}, false, false, false},
      {MsgLogModeWhiteList, {}, {kQuietID}, false, true, false},
      {static_cast<MsgLogMode>(9), {kPingID}, {}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode);
    SetCurrMsgLogMode(c.mode);
    EXPECT_EQ(GetCurrMsgLogMode(), c.mode);
    ClearMsgLogIDs(MsgIDList::Black);
    ClearMsgLogIDs(MsgIDList::White);
    for (auto id : c.black) AddMsgLogID(MsgIDList::Black, id);
    for (auto id : c.white) AddMsgLogID(MsgIDList::White, id);
    EXPECT_EQ(IsMsgLogValid(kPingID), c.ping);
    EXPECT_EQ(IsMsgLogValid(kQuietID), c.quiet);
    EXPECT_EQ(IsMsgLogValid(0), c.unregistered);

    ombrix::testing::ClearCapturedLines();
    WriteRecvLogger("kcp", *ses, MakePing(1));
    WriteRecvLogger("kcp", *ses, AnyMsg::Make<Quiet>());
    WriteRecvLogger("kcp", *ses, AnyMsg::Make<Stray>());
    // Each bool adds 0 or 1, e.g. black list {kPingID} gives 0 + 1 + 1 = 2 lines.
    EXPECT_EQ(Lines().size(), std::size_t{c.ping} + c.quiet + c.unregistered);
  }
}

TEST_F(MsgLogTest, RemovedIDLeavesTheList) {
  SetCurrMsgLogMode(MsgLogModeBlackList);
  AddMsgLogID(MsgIDList::Black, kPingID);
  EXPECT_FALSE(IsMsgLogValid(kPingID));
  RemoveMsgLogID(MsgIDList::Black, kPingID);
  EXPECT_TRUE(IsMsgLogValid(kPingID));
}

TEST_F(MsgLogTest, NothingIsWrittenBelowDebugLevel) {
  logger()->SetLevel(logs::LevelInformational);
  WriteRecvLogger("kcp", *ses, MakePing(1));
  WriteSendLogger("kcp", *ses, MakePing(1));
  EXPECT_TRUE(Lines().empty());
}

// The peer overrides only Start, Stop and TypeName, and logging for a session on such a peer is
// expected to throw FatalError.
TEST_F(MsgLogTest, SessionWhosePeerHasNoPropertiesIsFatal) {
  struct BarePeer : Peer {
    Peer& Start() override { return *this; }
    void Stop() override {}
    std::string TypeName() const override { return "test.Bare"; }
  } bare;
  struct BareSession : ombrix::testing::UnnumberedSession {
    ombrix::Peer* p = nullptr;
    ombrix::Peer* Peer() const override { return p; }
  } s;
  s.p = &bare;
  EXPECT_THROW(WriteRecvLogger("kcp", s, MakePing(1)), FatalError);
}

}  // namespace
}  // namespace ombrix::msglog
