/*
 * Routes a peer's traffic: reads go straight to the transmitter, outbound events pass the optional
 * hooker and then the transmitter, and inbound events pass the hooker and then the callback. A
 * hooker that returns null drops the event.
 */
#include "ombrix/peer/proc_bundle.h"

#include <utility>

namespace ombrix::peer {

const Error& notHandled() {
  static const Error err("Processor: Transimitter nil");
  return err;
}

Error CoreProcBundle::ReadMessage(Session& ses, AnyMsg& msg) const {
  if (!transmit_) {
    // Reset so the caller never sees a stale message.
    msg = AnyMsg();
    return notHandled();
  }
  return transmit_->OnRecvMessage(ses, msg);
}

void CoreProcBundle::SendMessage(EventPtr ev) const {
  if (hooker_) ev = hooker_->OnOutboundEvent(ev);
  if (!transmit_ || !ev) return;
  // An event without a session has nowhere to go.
  if (SessionPtr ses = ev->Session()) (void)transmit_->OnSendMessage(*ses, ev->Message());
}

void CoreProcBundle::ProcEvent(EventPtr ev) const {
  if (hooker_) ev = hooker_->OnInboundEvent(ev);
  if (callback_ && ev) callback_(ev);
}

}  // namespace ombrix::peer
