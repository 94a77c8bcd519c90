// Test doubles for the peer framework: a peer composed of every component, a
// numbered session on it, and a transmitter and hooker that record their calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ombrix/core/event.h"
#include "ombrix/core/peer.h"
#include "ombrix/core/session.h"
#include "ombrix/core/transmitter.h"
#include "ombrix/peer/context_set.h"
#include "ombrix/peer/peer_property.h"
#include "ombrix/peer/proc_bundle.h"
#include "ombrix/peer/running_tag.h"
#include "ombrix/peer/session_manager.h"

namespace ombrix::testing {

// A peer that mixes in every peer component, so the component code can be tested together; Start
// and Stop do nothing.
class FakePeer : public GenericPeer,
                 public peer::CorePeerProperty,
                 public peer::CoreRunningTag,
                 public peer::CoreCaptureIOPanic,
                 public peer::CoreProcBundle,
                 public peer::CoreSessionManager,
                 public peer::CoreContextSet {
 public:
  // With no argument the peer reports the type name "fake.Peer".
  explicit FakePeer(std::string typeName = "fake.Peer") : typeName_(std::move(typeName)) {}
  Peer& Start() override { return *this; }
  void Stop() override {}
  std::string TypeName() const override { return typeName_; }

 private:
  std::string typeName_;
};

// A session that can be numbered, holds context values and counts its closes.
class FakeSession : public Session,
                    public peer::SessionIDSetter,
                    public peer::CoreContextSet,
                    public std::enable_shared_from_this<FakeSession> {
 public:
  // The peer may be null, but Send then has no peer to reach.
  explicit FakeSession(FakePeer* p = nullptr) : peer_(p) {}
  // Each call is counted rather than flagged, so a test can see a double close; the mutex allows
  // calls from other threads.
  void Close() override {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  int Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::int64_t ID() const override { return id_; }
  void SetID(std::int64_t id) override { id_ = id; }
  ombrix::Peer* Peer() const override { return peer_; }
  // Until SetRaw is given an object, the session stands for its own raw object.
  RawObject* Raw() override { return raw_ != nullptr ? raw_ : this; }
  void SetRaw(RawObject* r) { raw_ = r; }
  // Sends go through the peer as a SendMsgEvent; shared_from_this requires the session to be owned
  // by a shared_ptr.
  void Send(const AnyMsg& msg) override {
    peer_->SendMessage(std::make_shared<SendMsgEvent>(shared_from_this(), msg));
  }

 private:
  FakePeer* peer_;
  RawObject* raw_ = nullptr;
  std::int64_t id_ = 0;
  // Mutable so that the const Closed can lock it.
  mutable std::mutex mu_;
  int closed_ = 0;
};

// A session without SetID: the KCP sessions are of this kind.
class UnnumberedSession : public Session {
 public:
  // Close does nothing, ID is always 0, there is no peer, and sends are dropped.
  void Close() override {}
  std::int64_t ID() const override { return 0; }
  ombrix::Peer* Peer() const override { return nullptr; }
  RawObject* Raw() override { return this; }
  void Send(const AnyMsg&) override {}
};

struct RecordingTransmitter : MessageTransmitter {
  // Records the session, then overwrites the message with nextRecv and returns recvErr, so a test
  // controls both outcomes.
  Error OnRecvMessage(Session& ses, AnyMsg& msg) override {
    recvSessions.push_back(&ses);
    msg = nextRecv;
    return recvErr;
  }
  // Every outgoing message is kept with its session, in call order.
  Error OnSendMessage(Session& ses, const AnyMsg& msg) override {
    sent.emplace_back(&ses, msg);
    return Error("send failed");  // must not reach the sender
  }
  AnyMsg nextRecv;
  Error recvErr;
  std::vector<Session*> recvSessions;
  std::vector<std::pair<Session*, AnyMsg>> sent;
};

// Returns replacement for each event (nullptr drops it), and counts the calls.
struct ReplacingHooker : EventHooker {
  // Counts every call, even when the event is passed through unchanged.
  EventPtr OnInboundEvent(const EventPtr& ev) override {
    ++inbound;
    return replaceIn ? replacement : ev;
  }
  EventPtr OnOutboundEvent(const EventPtr& ev) override {
    ++outbound;
    return replaceOut ? replacement : ev;
  }
  // With both flags true and replacement null by default, an unconfigured hooker drops every event
  // in both directions.
  bool replaceIn = true;
  bool replaceOut = true;
  EventPtr replacement;
  int inbound = 0;
  int outbound = 0;
};

}  // namespace ombrix::testing
