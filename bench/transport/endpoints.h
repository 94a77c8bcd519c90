// The two ends of one connection over a transport under test, behind one small
// interface so that every scenario drives KCP and its baselines (TCP, ENet,
// raw UDP) with the same code.
//
// The server end runs on threads of its own until destroyed and either echoes
// every message back or only counts it. The client end is used from one
// thread: Send queues a message (waiting while the transport's own flow
// control holds it back), Recv waits a bounded time for one message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ombrix/base/bytes.h"

namespace ombrix::transport_bench {

using Clock = std::chrono::steady_clock;

// Where the two ends live: both on loopback of this namespace (the default),
// or the client and the server in the namespaces of an ImpairedLink.
struct Placement {
  int client_ns = -1;
  int server_ns = -1;
  std::string server_ip = "127.0.0.1";
};

enum class ServerRole { kEcho, kSink };

// KCP settings that the scenarios vary; both sessions get the same. The
// defaults are the framework client's: windows 1024, acknowledgements at the
// next flush, every datagram sent once.
struct KcpTuning {
  int window = 1024;
  bool ack_nodelay = false;
  int dup = 0;
};

struct Setup {
  Placement where;
  ServerRole role = ServerRole::kEcho;
  // Every message of a run has this size; stream transports (TCP) frame by it.
  std::size_t msg_size = 100;
  KcpTuning kcp;
};

class Server {
 public:
  virtual ~Server() = default;
  std::uint64_t Messages() const { return messages_.load(std::memory_order_acquire); }
  std::uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // When the last counted message arrived.
  Clock::time_point LastArrival() const {
    return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 protected:
  void Count(std::size_t bytes) {
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    messages_.fetch_add(1, std::memory_order_release);
  }

 private:
  std::atomic<std::uint64_t> messages_{0}, bytes_{0};
  std::atomic<Clock::rep> last_{0};
};

class Client {
 public:
  virtual ~Client() = default;
  // Queues one message; may wait while flow control holds it back.
  virtual void Send(ByteView msg) = 0;
  // Queues count copies of msg, each a message of its own, in as few calls
  // into the transport as its API allows.
  virtual void SendBurst(ByteView msg, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) Send(msg);
  }
  // Waits up to `wait` for one message into buf; returns its size, or 0 when
  // none came in time.
  virtual std::size_t Recv(std::span<std::uint8_t> buf, std::chrono::milliseconds wait) = 0;
};

// The client is declared last so that it is destroyed first.
struct Endpoints {
  std::unique_ptr<Server> server;
  std::unique_ptr<Client> client;
};

// kKcpReadHook: KCP whose client takes replies in the session's readiness
// hook instead of a blocking Read (see KcpClientRead).
enum class Transport { kKcp, kKcpReadHook, kEnet, kTcp, kUdp };

// Connects a client of transport t to a fresh server; throws
// std::runtime_error when that fails or t is not built in.
Endpoints Make(Transport t, const Setup& setup);

// Each factory connects a client to a fresh server and returns both once the
// connection stands; it throws std::runtime_error when that fails.

// TCP with TCP_NODELAY on both ends; messages are framed by Setup::msg_size.
Endpoints MakeTcp(const Setup& setup);
// Plain datagrams with no reliability, one message per datagram; the client
// never receives (a sink only).
Endpoints MakeUdp(const Setup& setup);
// How the KCP client takes messages: a blocking Read on the thread that calls
// Recv, or the session's readiness hook, which reads them on the session's
// receive thread and hands them to Recv.
enum class KcpClientRead { kBlockingRead, kReadHook };
// KCP sessions as the framework's client runs them: FEC 10 + 3, no cipher,
// no-delay mode (1, 10, 2, 1), and Setup::kcp.
Endpoints MakeKcp(const Setup& setup, KcpClientRead how = KcpClientRead::kBlockingRead);
// A KCP echo loop run from the client session's readiness hook: each reply is
// taken on the session's receive thread, which sends the next message at once
// (the shape of an event-driven client, and of ENet's one service loop).
// Returns the round trips in microseconds after `warmup`, at most `rounds` of
// them, stopping after `limit`.
std::vector<double> KcpEchoInHook(const Setup& setup, int warmup, int rounds,
                                  std::chrono::milliseconds limit);
#ifdef OMBRIX_HAVE_ENET
// ENet, one peer, one channel, every packet reliable.
Endpoints MakeEnet(const Setup& setup);
#endif

// Socket buffer size asked for on every datagram socket of the benchmarks,
// so that the transports compete on equal terms.
inline constexpr int kSocketBuffer = 4 << 20;

}  // namespace ombrix::transport_bench
