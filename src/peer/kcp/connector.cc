#include "ombrix/peer/kcp/connector.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "ombrix/core/event.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/session.h"
#include "ombrix/log/log.h"

namespace ombrix::peer::kcp {

udpConnector::udpConnector() : defaultSes_(std::make_shared<kcpSession>(this, GetBundle())) {}

udpConnector::~udpConnector() {
  Stop();
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(task_);
  }
  if (t.joinable()) t.join();
}

Peer& udpConnector::Start() {
  std::lock_guard lock(mu_);
  if (task_.joinable()) return *this;
  auto [addr, err] = ::ombrix::kcp::ResolveUDPAddr(Address());
  if (err) {
    remoteAddr_ = {};
    log::Error("#resolve udp address failed({}) {}", Name(), err.Text());
    return *this;
  }
  remoteAddr_ = addr;
  task_ = std::thread([this] { connect(); });
  return *this;
}

void udpConnector::Stop() {
  stopRequested_.store(true);
  SetRunning(false);
  if (auto s = defaultSes_->GetKcpSession()) (void)s->Close();
}

::ombrix::kcp::UdpAddr udpConnector::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remoteAddr_;
}

void udpConnector::connect() {
  auto [udpSes, err] =
      ::ombrix::kcp::DialWithOptions(RemoteAddr().String(), nullptr, dataShards, parityShards);
  if (err) {
    log::Error("#udp.connect failed({}) {}", Name(), err.Text());
    return;
  }
  defaultSes_->SetKcpSession(udpSes);
  // Stop sets its flag before it looks for a transport session to close, so
  // a Stop that came during the dial is seen here or closes the session.
  if (stopRequested_.load()) {
    (void)udpSes->Close();
    return;
  }

  ProcEvent(std::make_shared<RecvMsgEvent>(defaultSes_, AnyMsg::Make<SessionConnected>()));

  std::vector<std::uint8_t> buf(readBufferSize);
  SetRunning(!stopRequested_.load());
  while (IsRunning() && !stopRequested_.load()) {
    // A failed read means the transport has failed or was closed: every
    // further read would fail at once.
    if (Error readErr = defaultSes_->Recv(buf); readErr && !readErr.Is(::ombrix::kcp::ErrTimeout())) {
      break;
    }
  }
  SetRunning(false);
}

std::shared_ptr<Peer> newConnector() { return std::make_shared<udpConnector>(); }

}  // namespace ombrix::peer::kcp
