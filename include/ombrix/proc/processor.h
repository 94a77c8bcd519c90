// The processor registry. A processor pairs a transmitter (bytes to messages
// and back), an optional hooker and the way the user callback is invoked. Each
// processor module registers a binder under its name at start-up; the
// application binds one to a peer before starting it:
//
//   ombrix::proc::BindProcessorHandler(*peer, "kcp.ltv", [](const EventPtr& ev) { ... });
//
// The table has no lock: registrations happen during start-up only.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ombrix/core/event.h"
#include "ombrix/core/peer.h"
#include "ombrix/core/transmitter.h"

namespace ombrix::proc {

// What a binder needs of a peer: its processor slots. Every peer that contains
// a CoreProcBundle offers these.
class ProcessorBundle {
 public:
  virtual ~ProcessorBundle() = default;
  virtual void SetCallback(EventCallback v) = 0;
  virtual void SetHooker(std::shared_ptr<EventHooker> v) = 0;
  virtual void SetTransmitter(std::shared_ptr<MessageTransmitter> v) = 0;
};

// Fills the slots it wants. args are the extra arguments of
// BindProcessorHandler, for binders that take options.
using ProcessorBinder = std::function<void(ProcessorBundle& bundle, EventCallback userCallback,
                                           const std::vector<std::any>& args)>;

// Registers f under procName. A second binder for one name raises FatalError
// "duplicate peer type: <procName>".
void RegisterProcessor(const std::string& procName, ProcessorBinder f);

// Runs the binder registered under procName on peer, on the calling task.
// Raises FatalError when no binder has that name (with a hint naming the module
// that provides it) or when the peer has no processor slots.
void BindProcessorHandler(Peer& peer, const std::string& procName, EventCallback userCallback,
                          const std::vector<std::any>& args = {});

}  // namespace ombrix::proc
