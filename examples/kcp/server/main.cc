// The KCP echo server: a "kcp.Acceptor" with the "kcp.ltv" processor that
// sends every echo message back on the session it came from. It runs until
// SIGINT or SIGTERM.
//
//   kcp_echo_server [host:port]
//
// The listening address is the argument, else the environment variable
// OMBRIX_ECHO_LISTEN, else 127.0.0.1:12346; a port range ("host:9000~9010")
// takes the first free port. OMBRIX_ECHO_LOG_LEVEL (0..7, default 7) sets the
// log level: below 7 the per-message debug lines are left out, which load
// runs want. OMBRIX_ECHO_NODELAY=1 puts every accepted session in no-delay
// mode (interval 10 ms, fast resend after 2 skips, no congestion window) with
// windows of 1024 messages, for peak-rate measurements.
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/program.h"
#include "ombrix/core/event.h"
#include "ombrix/core/event_queue.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/log/log.h"
#include "ombrix/logs/logger.h"
#include "ombrix/peer/kcp/acceptor.h"
#include "ombrix/peer/kcp/kcp_session.h"
#include "ombrix/peer/registry.h"
#include "ombrix/proc/processor.h"
#include "proto/echo_ack.h"

namespace {

constexpr std::string_view kDefaultListen = "127.0.0.1:12346";

int logLevel() {
  const char* env = std::getenv("OMBRIX_ECHO_LOG_LEVEL");
  if (env == nullptr || *env < '0' || *env > '7' || env[1] != '\0') return ombrix::logs::LevelDebug;
  return *env - '0';
}

// The remote address of an accepted session, for the log.
std::string remoteOf(ombrix::Session& ses) {
  auto* ks = dynamic_cast<ombrix::peer::kcp::kcpSession*>(&ses);
  auto transport = ks != nullptr ? ks->GetKcpSession() : nullptr;
  return transport ? transport->RemoteAddr().String() : std::string();
}

bool noDelay() {
  const char* env = std::getenv("OMBRIX_ECHO_NODELAY");
  return env != nullptr && std::string_view(env) == "1";
}

void onEvent(const ombrix::EventPtr& ev) {
  const ombrix::AnyMsg msg = ev->Message();
  if (msg.Is<proto::EchoAck>()) {
    if (auto* rev = dynamic_cast<ombrix::RecvMsgEvent*>(ev.get())) rev->Reply(msg);
  } else if (msg.Is<ombrix::SessionAccepted>()) {
    ombrix::log::Info("session accepted from {}", remoteOf(*ev->Session()));
    static const bool fast = noDelay();
    auto* ks = dynamic_cast<ombrix::peer::kcp::kcpSession*>(ev->Session().get());
    if (auto transport = ks != nullptr ? ks->GetKcpSession() : nullptr; fast && transport) {
      transport->SetNoDelay(1, 10, 2, 1);
      transport->SetWindowSize(1024, 1024);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopSignals = examples::BlockStopSignals();

  auto logger = ombrix::logs::NewLogger();
  logger->EnableFuncCallDepth(true);
  logger->SetLevel(logLevel());
  ombrix::log::SetLog(logger);

  auto queue = ombrix::NewEventQueue();
  auto peer = ombrix::peer::NewGenericPeer(
      "kcp.Acceptor", "echo",
      examples::AddressFrom(argc, argv, "OMBRIX_ECHO_LISTEN", kDefaultListen), queue);
  ombrix::proc::BindProcessorHandler(*peer, "kcp.ltv", onEvent);
  peer->Start();
  // A failed listen is logged by the acceptor; there is nothing to serve.
  if (auto* acc = dynamic_cast<ombrix::peer::kcp::kcpAcceptor*>(peer.get());
      acc == nullptr || !acc->IsReady()) {
    logger->Close();
    return 1;
  }

  examples::RunUntilStopSignal(stopSignals, *queue, [&] { peer->Stop(); });
  logger->Close();
  return 0;
}
