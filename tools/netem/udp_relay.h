// UdpRelay: a UDP relay on loopback that stands between one client and one
// server and impairs the traffic on its way, for tests and benchmarks of the
// transport. Clients send to Address(); the relay forwards their datagrams to
// the server from a socket of its own and the server's replies back to the
// client that sent last. Each direction can lose, delay, jitter, duplicate
// and reorder datagrams under a seeded random source, and drop chosen ones
// deterministically. It only ever talks to loopback addresses.
//
//   netem::UdpRelay relay("127.0.0.1:" + std::to_string(port), /*seed=*/7);
//   relay.Impair(netem::Direction::kToServer, {.loss = 0.2});
//   relay.Impair(netem::Direction::kToClient, {.drop_if = netem::DropOrdinals({3, 5})});
//   ... dial relay.Address() ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "ombrix/base/bytes.h"

namespace ombrix::netem {

enum class Direction { kToServer, kToClient };

// Decides that a datagram is dropped, given its 1-based number among the
// datagrams received in its direction and its bytes. Runs on the relay thread.
using DropFilter = std::function<bool(std::uint64_t ordinal, ByteView datagram)>;

// Drops exactly the datagrams with these 1-based numbers.
DropFilter DropOrdinals(std::initializer_list<std::uint64_t> ordinals);

// How one direction is impaired. Drops are decided first (drop_if, then loss);
// a datagram that survives is sent after delay plus a random share of jitter,
// held back a further reorder_gap with probability reorder (so that later
// datagrams overtake it), and sent twice with probability duplicate.
struct Impairment {
  DropFilter drop_if = nullptr;
  double loss = 0;
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};
  double duplicate = 0;
  double reorder = 0;
  std::chrono::microseconds reorder_gap{std::chrono::milliseconds(5)};
};

// What happened in one direction so far.
struct RelayStats {
  std::uint64_t received = 0;    // datagrams that reached the relay
  std::uint64_t forwarded = 0;   // datagrams sent on, copies included
  std::uint64_t dropped = 0;     // by drop_if, loss, or for want of a client
  std::uint64_t duplicated = 0;  // extra copies sent
  std::uint64_t reordered = 0;   // datagrams held back by reorder_gap
};

class UdpRelay {
 public:
  // server: a numeric loopback "host:port" ("127.0.0.1:4000", "[::1]:4000").
  // Throws std::invalid_argument for any other address and std::system_error
  // when a socket cannot be made. The relay runs until Stop or destruction.
  explicit UdpRelay(std::string_view server, std::uint64_t seed = 1);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  // The client-facing address, "127.0.0.1:<port>".
  std::string Address() const;
  std::uint16_t Port() const;

  // Replaces the impairment of one direction; takes effect with the next
  // datagram received. Datagrams already delayed keep their time.
  void Impair(Direction dir, Impairment imp);

  RelayStats Stats(Direction dir) const;

  // Ends the relay thread and closes the sockets; delayed datagrams are
  // discarded. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::netem
