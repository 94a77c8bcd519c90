// CoreProcBundle: a peer's processor slots (transmitter, hooker, user callback)
// and the three operations that move messages and events through them. A
// session holds a reference to its peer's bundle, so all sessions of a peer
// share one processor.
//
// No lock: the slots are written while binding, before the peer starts, and
// only read afterwards, by any number of tasks.
#pragma once

#include <memory>

#include "ombrix/base/error.h"
#include "ombrix/core/any_msg.h"
#include "ombrix/core/event.h"
#include "ombrix/core/session.h"
#include "ombrix/core/transmitter.h"
#include "ombrix/proc/processor.h"

namespace ombrix::peer {

// What ReadMessage returns while no transmitter is bound.
const Error& notHandled();  // "Processor: Transimitter nil"

class CoreProcBundle : public proc::ProcessorBundle {
 public:
  // The shared bundle, for sessions that keep a reference to it.
  CoreProcBundle& GetBundle() { return *this; }

  void SetTransmitter(std::shared_ptr<MessageTransmitter> v) override { transmit_ = std::move(v); }
  void SetHooker(std::shared_ptr<EventHooker> v) override { hooker_ = std::move(v); }
  void SetCallback(EventCallback v) override { callback_ = std::move(v); }

  // The next message read on ses; notHandled() while no transmitter is bound.
  Error ReadMessage(Session& ses, AnyMsg& msg) const;

  // Passes an outbound event through the hooker to the transmitter. Nothing is
  // sent without a transmitter or when the hooker drops the event; the
  // transmitter's error is not reported (it logs what it must).
  void SendMessage(EventPtr ev) const;

  // Passes an inbound event through the hooker to the user callback, on the
  // calling task. Nothing is called when the hooker drops the event.
  void ProcEvent(EventPtr ev) const;

 private:
  std::shared_ptr<MessageTransmitter> transmit_;
  std::shared_ptr<EventHooker> hooker_;
  EventCallback callback_;
};

}  // namespace ombrix::peer
