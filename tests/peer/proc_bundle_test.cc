/*
 * Drives the processor bundle through a fake peer and session. A session's Send passes the message
 * through the peer's hooker and then to its transmitter, ReadMessage asks the transmitter, and
 * ProcEvent passes an event through the hooker to the bound callback. A read with no transmitter
 * reports notHandled, while an empty slot on Send or ProcEvent just does nothing.
 */
#include "ombrix/peer/proc_bundle.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ombrix/core/sysmsg.h"
#include "peer/fakes.h"

namespace ombrix::peer {
namespace {

using ombrix::testing::FakePeer;
using ombrix::testing::FakeSession;
using ombrix::testing::RecordingTransmitter;
using ombrix::testing::ReplacingHooker;

// Fixture with one peer and a session bound to it. The callback is installed only by BindCallback,
// so tests that skip it run without one.
struct ProcBundleTest : ::testing::Test {
  FakePeer peer;
  std::shared_ptr<FakeSession> ses = std::make_shared<FakeSession>(&peer);
  std::shared_ptr<RecordingTransmitter> tx = std::make_shared<RecordingTransmitter>();
  std::vector<EventPtr> delivered;

  void BindCallback() {
    peer.SetCallback([this](const EventPtr& ev) { delivered.push_back(ev); });
  }
};

// With no transmitter the read reports notHandled with the text shown and empties msg, even though
// msg held a message before the call.
TEST_F(ProcBundleTest, ReadWithoutTransmitterGivesNotHandled) {
  AnyMsg msg = AnyMsg::Make<SessionInit>();
  Error err = peer.ReadMessage(*ses, msg);
  EXPECT_TRUE(err.Is(notHandled()));
  EXPECT_EQ(err.Text(), "Processor: Transimitter nil");
  EXPECT_TRUE(msg.empty());
}

// The transmitter's message and its error both come back unchanged, and the transmitter saw
// exactly the session passed in.
TEST_F(ProcBundleTest, ReadPassesTheTransmittersResult) {
  peer.SetTransmitter(tx);
  tx->nextRecv = AnyMsg::Make<SessionConnected>();
  tx->recvErr = Error("bad packet");
  AnyMsg msg;
  Error err = peer.ReadMessage(*ses, msg);
  EXPECT_EQ(err.Text(), "bad packet");
  EXPECT_EQ(msg, tx->nextRecv);
  ASSERT_EQ(tx->recvSessions.size(), 1u);
  EXPECT_EQ(tx->recvSessions[0], ses.get());
}

TEST_F(ProcBundleTest, SendReachesTheTransmitterWithSessionAndMessage) {
  peer.SetTransmitter(tx);
  AnyMsg m = AnyMsg::Make<SessionAccepted>();
  ses->Send(m);  // the transmitter's error is swallowed
  ASSERT_EQ(tx->sent.size(), 1u);
  EXPECT_EQ(tx->sent[0].first, ses.get());
  EXPECT_EQ(tx->sent[0].second, m);
}

TEST_F(ProcBundleTest, NothingHappensWithEmptySlots) {
  ses->Send(AnyMsg::Make<SessionAccepted>());
  peer.ProcEvent(std::make_shared<RecvMsgEvent>(ses, AnyMsg::Make<SessionAccepted>()));
  SUCCEED();
}

TEST_F(ProcBundleTest, ProcEventCallsTheCallbackWithTheEvent) {
  BindCallback();
  auto ev = std::make_shared<RecvMsgEvent>(ses, AnyMsg::Make<SessionConnected>());
  peer.ProcEvent(ev);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], ev);
}

// A hooker that returns null stops traffic in each direction. The transmitter gets nothing and the
// callback never runs, yet each hook was called once.
TEST_F(ProcBundleTest, HookerReturningNothingBlocksBothDirections) {
  auto hooker = std::make_shared<ReplacingHooker>();  // replacement is nullptr
  peer.SetTransmitter(tx);
  peer.SetHooker(hooker);
  BindCallback();
  ses->Send(AnyMsg::Make<SessionAccepted>());
  peer.ProcEvent(std::make_shared<RecvMsgEvent>(ses, AnyMsg::Make<SessionConnected>()));
  EXPECT_EQ(hooker->outbound, 1);
  EXPECT_EQ(hooker->inbound, 1);
  EXPECT_TRUE(tx->sent.empty());
  EXPECT_TRUE(delivered.empty());
}

// The event the hooker returns replaces the original. Its session and its message are what the
// transmitter receives, and the callback receives that very event.
TEST_F(ProcBundleTest, HookerReplacementIsWhatTravelsOn) {
  auto hooker = std::make_shared<ReplacingHooker>();
  auto other = std::make_shared<FakeSession>(&peer);
  AnyMsg swapped = AnyMsg::Make<SessionClosed>();
  hooker->replacement = std::make_shared<RecvMsgEvent>(other, swapped);
  peer.SetTransmitter(tx);
  peer.SetHooker(hooker);
  BindCallback();

  ses->Send(AnyMsg::Make<SessionAccepted>());
  ASSERT_EQ(tx->sent.size(), 1u);
  EXPECT_EQ(tx->sent[0].first, other.get());
  EXPECT_EQ(tx->sent[0].second, swapped);

  peer.ProcEvent(std::make_shared<RecvMsgEvent>(ses, AnyMsg::Make<SessionConnected>()));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], hooker->replacement);
}

// Two sessions of one peer reach the same transmitter, because each session's bundle is the peer
// itself.
TEST_F(ProcBundleTest, SessionsShareTheBundleOfTheirPeer) {
  peer.SetTransmitter(tx);
  auto second = std::make_shared<FakeSession>(&peer);
  ses->Send(AnyMsg::Make<SessionInit>());
  second->Send(AnyMsg::Make<SessionInit>());
  EXPECT_EQ(tx->sent.size(), 2u);
  EXPECT_EQ(&peer.GetBundle(), static_cast<CoreProcBundle*>(&peer));
}

}  // namespace
}  // namespace ombrix::peer
