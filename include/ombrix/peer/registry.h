// The peer registry. Each peer module registers a creator under its peer type
// name at start-up; applications then ask for peers by that name:
//
//   auto p = ombrix::peer::NewGenericPeer("kcp.Connector", "server", "127.0.0.1:12346", queue);
//   p->Start();
//
// The table has no lock: registrations happen during start-up only, before
// any task is started, and lookups afterwards are plain reads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ombrix/core/event_queue.h"
#include "ombrix/core/peer.h"

namespace ombrix::peer {

// Makes a new, unstarted peer.
using PeerCreateFunc = std::function<std::shared_ptr<Peer>()>;

// Registers f under the TypeName() of a throwaway peer made by calling f once.
// A second creator for one type name raises FatalError
// "duplicate peer type: <name>".
void RegisterPeerCreator(PeerCreateFunc f);

// A new peer of the registered type. An unknown type raises FatalError with a
// hint naming the module that provides it.
std::shared_ptr<Peer> NewPeer(const std::string& peerType);

// NewPeer, then SetName, SetAddress and SetQueue in that order. The peer is not
// started. A peer that does not offer the GenericPeer operations raises
// FatalError.
std::shared_ptr<GenericPeer> NewGenericPeer(const std::string& peerType, const std::string& name,
                                            const std::string& addr, EventQueuePtr q);

}  // namespace ombrix::peer
