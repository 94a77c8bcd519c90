// Peer: a connector that dials or an acceptor that listens, and owns sessions.
#pragma once

#include <string>

#include "ombrix/core/event_queue.h"

namespace ombrix {

class Peer {
 public:
  virtual ~Peer() = default;
  // Starts the peer's work on tasks of its own and returns at once.
  virtual Peer& Start() = 0;
  // Ends the peer's work.
  virtual void Stop() = 0;
  // The registered peer type name, for example "kcp.Connector".
  virtual std::string TypeName() const = 0;
};

// The stored properties of a peer: the address to dial or bind ("host:port"),
// the name written in log lines, and its event queue.
class PeerProperty {
 public:
  virtual ~PeerProperty() = default;
  virtual std::string Address() const = 0;
  virtual std::string Name() const = 0;
  virtual EventQueuePtr Queue() const = 0;
  virtual void SetAddress(const std::string& v) = 0;
  virtual void SetName(const std::string& v) = 0;
  virtual void SetQueue(EventQueuePtr v) = 0;
};

// What the application receives from NewGenericPeer. PeerProperty is a virtual
// base so that a peer class can take its implementation from a component
// (ombrix::peer::CorePeerProperty) that derives from PeerProperty as well.
class GenericPeer : public Peer, public virtual PeerProperty {};

}  // namespace ombrix
