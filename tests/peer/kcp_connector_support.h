// Helpers for the KCP connector tests: a recorder of the events that reach the
// user callback, a connector bound to "kcp.ltv", and a KCP server on loopback.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ombrix/core/event.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/listener.h"
#include "ombrix/kcp/udp_socket.h"
#include "ombrix/peer/kcp/connector.h"
#include "ombrix/peer/registry.h"
#include "ombrix/proc/processor.h"
#include "proto/echo_ack.h"

namespace ombrix::peer::kcp {

// Failure guard for waits that normally end at once; generous for sanitizers.
inline constexpr auto kGuard = std::chrono::seconds(30);

inline const Bytes kEchoPacket = {0x10, 0x00, 0xe9, 0x03, 0x0a, 0x07, 0x67, 0x6f,
                                  0x6f, 0x64, 0x6a, 0x6f, 0x62, 0x12, 0x01, 0x34};

inline AnyMsg Echo(std::string msg, std::string ext) {
  auto e = std::make_shared<proto::EchoAck>();
  e->Msg = std::move(msg);
  e->Ext = std::move(ext);
  return AnyMsg::From(std::move(e));
}

// Records what reaches the user callback; optionally sends the echo message
// from within the SessionConnected call.
class Recorder {
 public:
  explicit Recorder(bool sendOnConnect = true) : sendOnConnect_(sendOnConnect) {}

  EventCallback Callback() {
    return [this](const EventPtr& ev) {
      if (sendOnConnect_ && ev->Message().Is<SessionConnected>()) {
        ev->Session()->Send(Echo("goodjob", "4"));
      }
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
  }
  // Waits until n events have arrived (a failure guard, not a timing).
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return events_.size() >= n; });
  }
  std::vector<EventPtr> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  bool sendOnConnect_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventPtr> events_;
};

inline std::shared_ptr<udpConnector> NewConnector(const std::string& addr, Recorder& rec) {
  auto p = std::dynamic_pointer_cast<udpConnector>(
      NewGenericPeer("kcp.Connector", "server", addr, nullptr));
  EXPECT_NE(p, nullptr);
  proc::BindProcessorHandler(*p, "kcp.ltv", rec.Callback());
  return p;
}

// Polls cond until it holds or the guard runs out.
template <class F>
inline bool Eventually(F cond) {
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A KCP server on loopback with the connector's settings.
struct Server {
  Server() {
    auto [l, err] = ::ombrix::kcp::ListenWithOptions("127.0.0.1:0", nullptr, 10, 3);
    EXPECT_FALSE(err) << err.Text();
    listener = l;
  }
  ~Server() {
    if (listener) (void)listener->Close();
  }
  std::string Addr() const { return listener->Addr().String(); }
  std::shared_ptr<::ombrix::kcp::UDPSession> Accept() {
    auto [s, err] = listener->AcceptKCP();
    EXPECT_FALSE(err) << err.Text();
    return s;
  }
  Bytes ReadPacket(::ombrix::kcp::UDPSession& s) {
    std::array<std::uint8_t, 4096> buf{};
    (void)s.SetReadDeadline(std::chrono::steady_clock::now() + kGuard);
    auto [n, err] = s.Read(buf);
    EXPECT_FALSE(err) << err.Text();
    return Bytes(buf.begin(), buf.begin() + (n > 0 ? n : 0));
  }
  std::shared_ptr<::ombrix::kcp::Listener> listener;
};

}  // namespace ombrix::peer::kcp
