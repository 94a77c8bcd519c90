// Events carry one message through a processor: RecvMsgEvent inbound,
// SendMsgEvent outbound. Both are made and handed over by reference (EventPtr).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "ombrix/core/any_msg.h"
#include "ombrix/core/session.h"

namespace ombrix {

class Event {
 public:
  virtual ~Event() = default;
  virtual AnyMsg Message() const = 0;
  virtual SessionPtr Session() const = 0;
};

using EventPtr = std::shared_ptr<Event>;

// The user callback: called with each inbound event.
using EventCallback = std::function<void(const EventPtr&)>;

class RecvMsgEvent final : public Event {
 public:
  RecvMsgEvent(SessionPtr ses, AnyMsg msg) : Ses(std::move(ses)), Msg(std::move(msg)) {}
  AnyMsg Message() const override { return Msg; }
  SessionPtr Session() const override { return Ses; }
  // Both send msg on the session this event came from.
  void Send(const AnyMsg& msg) const { Ses->Send(msg); }
  void Reply(const AnyMsg& msg) const { Ses->Send(msg); }

  SessionPtr Ses;
  AnyMsg Msg;
};

class SendMsgEvent final : public Event {
 public:
  SendMsgEvent(SessionPtr ses, AnyMsg msg) : Ses(std::move(ses)), Msg(std::move(msg)) {}
  AnyMsg Message() const override { return Msg; }
  SessionPtr Session() const override { return Ses; }

  SessionPtr Ses;
  AnyMsg Msg;
};

// An optional filter between the transport and the application. Each hook may
// return the event, another event, or nullptr to drop it.
class EventHooker {
 public:
  virtual ~EventHooker() = default;
  virtual EventPtr OnInboundEvent(const EventPtr& ev) = 0;
  virtual EventPtr OnOutboundEvent(const EventPtr& ev) = 0;
};

}  // namespace ombrix
