// The KCP echo client: connects to an echo server over KCP, sends one echo
// message as soon as the session stands and prints every echo that comes
// back. It runs until SIGINT or SIGTERM.
//
//   kcp_echo_client [host:port]
//
// The server address is the argument, else the environment variable
// OMBRIX_ECHO_SERVER, else 127.0.0.1:12346.
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "common/program.h"
#include "ombrix/core/event.h"
#include "ombrix/core/event_queue.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/log/log.h"
#include "ombrix/logs/logger.h"
#include "ombrix/peer/registry.h"
#include "ombrix/proc/processor.h"
#include "ombrix/util/address.h"
#include "proto/echo_ack.h"

namespace {

constexpr std::string_view kDefaultServer = "127.0.0.1:12346";

// Straight to the descriptor, like the console log lines, so the two kinds of
// line reach standard output in the order they were written.
void printOut(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void onEvent(const ombrix::EventPtr& ev) {
  const ombrix::AnyMsg msg = ev->Message();
  if (const auto* echo = msg.As<proto::EchoAck>()) {
    printOut(fmt::format("server recv {}\n", echo->String()));
  } else if (msg.Is<ombrix::SessionClosed>()) {
    printOut(fmt::format("session closed:  {}\n", ev->Session()->ID()));
  } else if (msg.Is<ombrix::SessionConnected>()) {
    auto [addr, ok] = ombrix::util::GetRemoteAddrss(*ev->Session());
    ombrix::log::Debug("server connect {},{}", addr, ok);
    auto ack = std::make_shared<proto::EchoAck>();
    ack->Msg = "goodjob";
    ack->Ext = "4";
    ev->Session()->Send(ombrix::AnyMsg::From(std::move(ack)));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stopSignals = examples::BlockStopSignals();

  auto logger = ombrix::logs::NewLogger();
  logger->EnableFuncCallDepth(true);
  ombrix::log::SetLog(logger);

  auto queue = ombrix::NewEventQueue();
  auto peer = ombrix::peer::NewGenericPeer(
      "kcp.Connector", "server",
      examples::AddressFrom(argc, argv, "OMBRIX_ECHO_SERVER", kDefaultServer), queue);
  ombrix::proc::BindProcessorHandler(*peer, "kcp.ltv", onEvent);
  peer->Start();

  examples::RunUntilStopSignal(stopSignals, *queue, [&] { peer->Stop(); });
  peer.reset();  // waits for the connector's thread, which may still log
  logger->Close();
  return 0;
}
