#include "ombrix/peer/kcp/kcp_session.h"

#include <mutex>
#include <utility>

#include "ombrix/kcp/errors.h"
#include "ombrix/log/log.h"

namespace ombrix::peer::kcp {

void kcpSession::SetKcpSession(std::shared_ptr<::ombrix::kcp::UDPSession> udpSes) {
  std::unique_lock lock(connGuard_);
  kcpSession_ = std::move(udpSes);
}

std::shared_ptr<::ombrix::kcp::UDPSession> kcpSession::GetKcpSession() const {
  std::shared_lock lock(connGuard_);
  return kcpSession_;
}

void kcpSession::Close() {
  if (auto s = GetKcpSession()) (void)s->Close();
}

void kcpSession::Send(const AnyMsg& msg) {
  bundle_.SendMessage(std::make_shared<SendMsgEvent>(shared_from_this(), msg));
}

void kcpSession::WriteData(ByteView data) {
  auto s = GetKcpSession();
  if (!s) return;
  const ByteView one[] = {data};
  (void)s->WriteBuffers(one);
}

Error kcpSession::Recv(std::span<std::uint8_t> data) {
  std::pair<int, Error> got{0, ::ombrix::kcp::Raise(::ombrix::kcp::ErrClosedPipe())};
  if (auto s = GetKcpSession()) got = s->Read(data);
  const auto& [n, err] = got;
  if (err.Is(::ombrix::kcp::ErrTimeout())) return err;  // nothing to read yet: not a failed read
  if (err) log::Error("kcp读取错误 {}", err.Text());

  // A failed read counts as an empty packet: the transmitter finds nothing
  // in it (and writes its message-log line), so nothing is delivered.
  pkt_ = ByteView(data.data(), err || n < 0 ? 0 : static_cast<std::size_t>(n));
  AnyMsg msg;
  if (Error decodeErr = ReadMessage(msg); !decodeErr && msg) {
    ProcEvent(std::make_shared<RecvMsgEvent>(shared_from_this(), std::move(msg)));
  }
  return err;
}

::ombrix::kcp::UdpAddr kcpSession::LocalAddress() const {
  if (auto s = GetKcpSession()) return s->LocalAddr();
  return {};
}

}  // namespace ombrix::peer::kcp
