// udpConnector: the peer of type "kcp.Connector". Start resolves the address
// and starts the connect thread, which dials one KCP session (forward error
// correction 10 + 3, no cipher), delivers SessionConnected to the bound
// callback and then reads the session, delivering each decoded message, all
// on that thread. It never reconnects and delivers no close events.
//
//   auto p = peer::NewGenericPeer("kcp.Connector", "server", "127.0.0.1:12346", queue);
//   proc::BindProcessorHandler(*p, "kcp.ltv", callback);
//   p->Start();
//
// Stop may come at any time, also while dialling: the connect thread then
// closes the fresh transport session and delivers nothing. The reading loop
// ends on Stop and also when the transport session has failed or been closed
// (one "kcp读取错误 <error>" line), instead of failing read after read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ombrix/core/peer.h"
#include "ombrix/kcp/udp_socket.h"
#include "ombrix/peer/context_set.h"
#include "ombrix/peer/kcp/kcp_session.h"
#include "ombrix/peer/peer_property.h"
#include "ombrix/peer/proc_bundle.h"
#include "ombrix/peer/running_tag.h"
#include "ombrix/peer/session_manager.h"

namespace ombrix::peer::kcp {

class udpConnector final : public GenericPeer,
                           public CoreSessionManager,
                           public CorePeerProperty,
                           public CoreContextSet,
                           public CoreRunningTag,
                           public CoreProcBundle {
 public:
  // Fixed settings of the connection.
  static constexpr int readBufferSize = 4096;
  static constexpr int dataShards = 10;
  static constexpr int parityShards = 3;

  udpConnector();
  // Stops the peer and waits for the connect thread. The callbacks run on
  // that thread, so they must not drop the last reference to the connector.
  ~udpConnector() override;

  // Resolves Address() on the calling thread; on failure writes
  // "#resolve udp address failed(<name>) <error>" and stays idle. Otherwise
  // starts the connect thread. Returns at once; a second Start does nothing.
  Peer& Start() override;
  // Lowers the running flag and closes the transport session, if any.
  void Stop() override;
  std::string TypeName() const override { return "kcp.Connector"; }

  // The connector's one session, connected or not.
  std::shared_ptr<kcpSession> Session() const { return defaultSes_; }
  // Whether the dial succeeded; stays true after Stop.
  bool IsReady() const { return defaultSes_->GetKcpSession() != nullptr; }
  // The resolved server address; empty before Start or when unresolved.
  ::ombrix::kcp::UdpAddr RemoteAddr() const;

 private:
  void connect();

  std::shared_ptr<kcpSession> defaultSes_;
  mutable std::mutex mu_;  // guards remoteAddr_ and task_
  ::ombrix::kcp::UdpAddr remoteAddr_;
  std::thread task_;
  std::atomic<bool> stopRequested_{false};
};

// The creator registered under "kcp.Connector".
std::shared_ptr<Peer> newConnector();

}  // namespace ombrix::peer::kcp
