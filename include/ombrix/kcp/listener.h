// Listener: the server side of the transport. One datagram socket serves any
// number of sessions: a single receive thread (monitor) reads every datagram
// and routes it to the session of its source address, creating a session
// when a new source opens a conversation, and the application takes new
// sessions from a bounded accept queue.
//
//   auto [l, err] = ListenWithOptions("127.0.0.1:0", nullptr, 10, 3);
//   for (;;) { auto [sess, aerr] = l->AcceptKCP(); ... }
//
// Routing key: the source address's text form. One source is one session at
// a time; a datagram of another conversation with sn 0 from a known source
// replaces its session (the peer restarted), any other foreign datagram is
// dropped. Accepted sessions have no thread of their own: the monitor feeds
// them, so many thousands of sessions cost one thread.
//
// Listeners are held by std::shared_ptr. Destroying one stops its receive
// thread and closes the sessions it still routes to, which could receive
// nothing more; a borrowed socket stays open.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "ombrix/base/error.h"
#include "ombrix/kcp/crypt.h"
#include "ombrix/kcp/session.h"
#include "ombrix/kcp/udp_socket.h"

namespace ombrix::kcp {

// Sessions waiting in the accept queue at most; a new source is ignored
// while the queue is full (its peer retransmits).
inline constexpr std::size_t acceptBacklog = 128;

class Listener {
 public:
  using Clock = std::chrono::steady_clock;
  // A default-made time_point means no deadline.
  using Deadline = Clock::time_point;

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for a new session. Gives up with "timeout" at the accept deadline
  // (read once, when the call starts; one already passed expires at once),
  // with the socket's read error once the socket failed, and with
  // "io: read/write on closed pipe" after Close.
  std::pair<std::shared_ptr<UDPSession>, Error> AcceptKCP();
  // The same; the transport has no other kind of connection to return.
  std::pair<std::shared_ptr<UDPSession>, Error> Accept() { return AcceptKCP(); }

  // Set the accept deadline (always succeed); a waiting AcceptKCP keeps the
  // deadline it started with.
  Error SetDeadline(Deadline t);
  Error SetReadDeadline(Deadline t);
  // "invalid operation": a listener does not write.
  Error SetWriteDeadline(Deadline t);

  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  // Marks the socket's datagrams: IPv4 type of service and IPv6 traffic
  // class; no error if either could be set, else "invalid operation".
  Error SetDSCP(int dscp);

  UdpAddr Addr() const { return conn->LocalAddr(); }
  std::shared_ptr<UdpSocket> GetConn() const { return conn; }

  // Stops accepting; the first call closes the socket when the listener owns
  // it, later calls return "io: read/write on closed pipe". Sessions stay
  // open: their reads fail with the socket's read error once the socket is
  // closed, and closing them is left to their users.
  Error Close();

  // --- Used by the sessions and the receive thread ---

  // Forgets the session of remote (called by the session's Close); false
  // when there is none.
  bool closeSession(const UdpAddr& remote);
  // Routes one datagram from addr; the bytes are decrypted in place when
  // there is a cipher. Runs on the monitor thread (or a test's).
  void packetInput(std::span<std::uint8_t> data, const UdpAddr& addr);
  // Stores the first socket read error and fails AcceptKCP and every
  // session's reads with it.
  void notifyReadError(Error err);

  // Sessions currently routed to (for tests and tools).
  std::size_t SessionCount() const;

 private:
  friend std::pair<std::shared_ptr<Listener>, Error> serveConn(std::shared_ptr<BlockCrypt>, int, int,
                                                               std::shared_ptr<UdpSocket>, bool);
  Listener(std::shared_ptr<BlockCrypt> block, int dataShards, int parityShards,
           std::shared_ptr<UdpSocket> conn, bool ownConn);

  void monitor();
  class Feeder;
  // Routes the datagrams of one receive (see ForEachDatagram), all from addr.
  void inputRun(std::span<std::uint8_t> run, std::size_t segment, const UdpAddr& addr);
  // Routes one datagram from addr (whose text form is key) and hands it to
  // its session through feeder.
  void route(std::span<std::uint8_t> data, const UdpAddr& addr, const std::string& key,
             Feeder& feeder);
  // Ends the receive thread without touching a borrowed socket.
  void stopMonitor();
  // Whether the accept queue has room for one more session.
  bool acceptQueueHasRoom();

  const std::shared_ptr<BlockCrypt> block;
  const int dataShards, parityShards;
  const std::shared_ptr<UdpSocket> conn;
  const bool ownConn;

  mutable std::shared_mutex sessionLock;
  std::unordered_map<std::string, std::shared_ptr<UDPSession>> sessions;

  // The accept queue and the signals AcceptKCP waits on.
  std::mutex acceptMu;
  std::condition_variable acceptCond;
  std::deque<std::shared_ptr<UDPSession>> chAccepts;
  bool die = false;
  bool readFailed = false;
  Error socketReadError;

  std::atomic<Clock::rep> rd{0};  // accept deadline since the clock's epoch; 0 = none
  std::atomic<bool> stopping{false};  // the listener is being destroyed
  std::thread monitorThread;
};

// Builds a listener on an existing socket and starts its receive thread.
// ownConn: the listener closes conn on Close. Never fails.
std::pair<std::shared_ptr<Listener>, Error> serveConn(std::shared_ptr<BlockCrypt> block, int dataShards,
                                                      int parityShards, std::shared_ptr<UdpSocket> conn,
                                                      bool ownConn);

// Resolves laddr ("host:port"), binds a socket to it and serves it. Sessions
// get the cipher (may be null) and the FEC shard counts (0 or less: no FEC).
std::pair<std::shared_ptr<Listener>, Error> ListenWithOptions(std::string_view laddr,
                                                              std::shared_ptr<BlockCrypt> block,
                                                              int dataShards, int parityShards);

}  // namespace ombrix::kcp
