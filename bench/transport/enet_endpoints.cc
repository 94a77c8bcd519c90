// The ENet baseline: one peer, one channel, every packet reliable. A host is
// not thread-safe, so each end keeps its host on one thread: the server's
// service thread, and the thread that drives the client.
#include <enet/enet.h>

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <thread>

#include "endpoints.h"
#include "impaired_link.h"

namespace ombrix::transport_bench {
namespace {

void EnsureEnet() {
  struct Library {
    Library() {
      if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    }
    ~Library() { enet_deinitialize(); }
  };
  static Library library;
}

ENetHost* CreateHost(int ns, const ENetAddress* bind) {
  ENetHost* host = nullptr;
  InNetns(ns, [&] { host = enet_host_create(bind, 1, 1, 0, 0); });
  if (host == nullptr) throw std::runtime_error("enet_host_create failed");
  enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, kSocketBuffer);
  enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, kSocketBuffer);
  return host;
}

class EnetServer final : public Server {
 public:
  explicit EnetServer(const Setup& s) : role_(s.role) {
    EnsureEnet();
    ENetAddress bind{};
    if (enet_address_set_host_ip(&bind, s.where.server_ip.c_str()) != 0) {
      throw std::runtime_error("bad address " + s.where.server_ip);
    }
    bind.port = 0;
    host_ = CreateHost(s.where.server_ns, &bind);
    ENetAddress bound{};
    enet_socket_get_address(host_->socket, &bound);
    port_ = bound.port;
    thread_ = std::thread([this] { Serve(); });
  }
  ~EnetServer() override {
    stopping_ = true;
    thread_.join();
    enet_host_destroy(host_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Serve() {
    ENetEvent ev;
    while (!stopping_) {
      if (enet_host_service(host_, &ev, 10) <= 0) continue;
      if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
      Count(ev.packet->dataLength);
      if (role_ == ServerRole::kEcho) {
        // The same reliable packet goes back; ENet owns it once it is queued.
        if (enet_peer_send(ev.peer, 0, ev.packet) != 0) enet_packet_destroy(ev.packet);
        enet_host_flush(host_);
      } else {
        enet_packet_destroy(ev.packet);
      }
    }
  }

  const ServerRole role_;
  ENetHost* host_ = nullptr;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class EnetClient final : public Client {
 public:
  EnetClient(const Setup& s, std::uint16_t port) {
    EnsureEnet();
    host_ = CreateHost(s.where.client_ns, nullptr);
    ENetAddress to{};
    enet_address_set_host_ip(&to, s.where.server_ip.c_str());
    to.port = port;
    peer_ = enet_host_connect(host_, &to, 1, 0);
    ENetEvent ev;
    auto give_up = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < give_up) {
      if (enet_host_service(host_, &ev, 50) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) return;
    }
    enet_host_destroy(host_);
    throw std::runtime_error("enet connect timed out");
  }
  ~EnetClient() override {
    for (auto* p : inbox_) enet_packet_destroy(p);
    enet_peer_disconnect_now(peer_, 0);
    enet_host_destroy(host_);
  }

  void Send(ByteView msg) override { SendBurst(msg, 1); }

  void SendBurst(ByteView msg, std::size_t count) override {
    for (std::size_t i = 0; i < count; ++i) {
      enet_peer_send(peer_, 0,
                     enet_packet_create(msg.data(), msg.size(), ENET_PACKET_FLAG_RELIABLE));
    }
    Service(0);  // sends at once and takes in what has arrived
    // Keep the backlog that ENet's own window holds back bounded.
    auto give_up = Clock::now() + std::chrono::seconds(10);
    while (enet_list_size(&peer_->outgoingCommands) > kMaxBacklog && Clock::now() < give_up) {
      Service(1);
    }
  }

  std::size_t Recv(std::span<std::uint8_t> buf, std::chrono::milliseconds wait) override {
    auto deadline = Clock::now() + wait;
    while (inbox_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0) return 0;
      Service(static_cast<enet_uint32>(left.count()));
    }
    ENetPacket* p = inbox_.front();
    inbox_.pop_front();
    std::size_t n = std::min(buf.size(), p->dataLength);
    std::copy_n(p->data, n, buf.begin());
    enet_packet_destroy(p);
    return n;
  }

 private:
  static constexpr std::size_t kMaxBacklog = 256;

  // One service call, waiting up to timeout_ms; then drains the events that
  // are already there. Received packets go to the inbox.
  void Service(enet_uint32 timeout_ms) {
    ENetEvent ev;
    for (int r = enet_host_service(host_, &ev, timeout_ms); r > 0;
         r = enet_host_check_events(host_, &ev)) {
      if (ev.type == ENET_EVENT_TYPE_RECEIVE) inbox_.push_back(ev.packet);
    }
  }

  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  std::deque<ENetPacket*> inbox_;
};

}  // namespace

Endpoints MakeEnet(const Setup& setup) {
  auto server = std::make_unique<EnetServer>(setup);
  auto client = std::make_unique<EnetClient>(setup, server->Port());
  return {std::move(server), std::move(client)};
}

}  // namespace ombrix::transport_bench
