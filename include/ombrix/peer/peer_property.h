// CorePeerProperty: the stored name, queue and address of a peer. A peer class
// takes it as a base next to GenericPeer (PeerProperty is a virtual base of
// both, so these members implement GenericPeer's property operations):
//
//   class myConnector : public GenericPeer, public CorePeerProperty, ... {};
//
// No lock: properties are set before the peer is started and only read after.
#pragma once

#include <string>
#include <utility>

#include "ombrix/core/event_queue.h"
#include "ombrix/core/peer.h"

namespace ombrix::peer {

class CorePeerProperty : public virtual PeerProperty {
 public:
  std::string Name() const override { return name_; }
  EventQueuePtr Queue() const override { return queue_; }
  std::string Address() const override { return addr_; }
  void SetName(const std::string& v) override { name_ = v; }
  void SetQueue(EventQueuePtr v) override { queue_ = std::move(v); }
  void SetAddress(const std::string& v) override { addr_ = v; }

 private:
  std::string name_;
  EventQueuePtr queue_;
  std::string addr_;
};

}  // namespace ombrix::peer
