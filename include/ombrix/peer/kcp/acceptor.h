// kcpAcceptor: the server-side KCP peer, type "kcp.Acceptor". It binds a KCP
// listener (FEC 10 + 3, no cipher) on the first free port of its address,
// accepts transport sessions, keeps one kcpSession per remote UDP address in a
// table whose entries expire, and tells the application of every acceptance
// with a SessionAccepted event:
//
//   auto p = ombrix::peer::NewGenericPeer("kcp.Acceptor", "echo", "127.0.0.1:12346", queue);
//   ombrix::proc::BindProcessorHandler(*p, "kcp.ltv", callback);
//   p->Start();
//
// Threads. One accept thread accepts, runs the clean pass, finds the session
// in the table, delivers SessionAccepted (the callback runs on it) and hooks
// the session's readiness. Accepted sessions have no thread of their own:
// when a message becomes readable, the transport's readiness hook puts the
// session on a run queue served by a small pool of reader threads. A reader
// drains the session with reads that never wait (its read deadline lies in
// the past), each through kcpSession::Recv, so the transmitter, the message
// log and the callback see exactly what a connector's reading loop gives
// them. A per-session state word makes sure that at most one reader drains a
// session at a time and that a message becoming readable while it drains is
// never missed; a busy session is put back at the end of the queue after a
// fixed number of messages, so it cannot hold up the others. Every event of
// one session (SessionAccepted included) is delivered under that session's
// event lock: events of one session never overlap and keep arrival order,
// while different sessions run in parallel.
//
// The table belongs to the accept thread alone. An entry lives sesTimeout
// after its last acceptance and leaves the table in a clean pass, which runs
// at an acceptance at least sesCleanTimeout after the previous pass. A
// removed session is neither closed nor told anything, and it is still read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ombrix/core/peer.h"
#include "ombrix/kcp/listener.h"
#include "ombrix/kcp/udp_socket.h"
#include "ombrix/peer/context_set.h"
#include "ombrix/peer/kcp/kcp_session.h"
#include "ombrix/peer/peer_property.h"
#include "ombrix/peer/proc_bundle.h"
#include "ombrix/peer/running_tag.h"
#include "ombrix/peer/session_manager.h"

namespace ombrix::peer::kcp {

// The table key of a remote UDP address, compared by value. A 16-byte address
// gives its bytes 0..7 and 8..15 as two big-endian numbers; a 4-byte address
// gives IPHigh 0 and its bytes as one big-endian number in IPLow.
struct connTrackKey {
  std::uint64_t IPHigh = 0;
  std::uint64_t IPLow = 0;
  int Port = 0;

  friend bool operator==(const connTrackKey&, const connTrackKey&) = default;
};

struct connTrackKeyHash {
  std::size_t operator()(const connTrackKey& k) const;
};

connTrackKey newConnTrackKey(const ::ombrix::kcp::UdpAddr& addr);

class kcpAcceptor final : public GenericPeer,
                          public CoreSessionManager,
                          public CorePeerProperty,
                          public CoreContextSet,
                          public CoreRunningTag,
                          public CoreProcBundle,
                          public CoreCaptureIOPanic {
 public:
  using Clock = std::chrono::steady_clock;

  // Reader threads that drain accepted sessions.
  static constexpr int kReaders = 2;
  // Messages a reader takes from one session before it serves the others.
  static constexpr int kDrainBudget = 64;

  kcpAcceptor();
  ~kcpAcceptor() override;
  kcpAcceptor(const kcpAcceptor&) = delete;
  kcpAcceptor& operator=(const kcpAcceptor&) = delete;

  // Listens on the first port of Address() that can be bound and starts the
  // accept thread; a failure is logged and leaves the acceptor idle.
  Peer& Start() override;
  // Closes the socket and ends the accept and reader threads. Accepted
  // sessions are neither closed nor removed.
  void Stop() override;
  std::string TypeName() const override { return "kcp.Acceptor"; }

  // Whether the accept thread runs.
  bool IsReady() const { return IsRunning(); }
  // The bound local port; 0 before listening.
  int Port() const;

  // How long an entry lives after its acceptance (default 60 s), and the least
  // time between two clean passes (default 60 s). Both act from the next
  // acceptance on.
  void SetSessionTTL(Clock::duration d);
  void SetSessionCleanTimeout(Clock::duration d);

  // Entries in the session table (for tests and tools; call it while no
  // acceptance runs, or accept a momentary value).
  std::size_t TableSize() const;
  // Replaces the clock of the table's expiry and clean passes (tests); call
  // before Start.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

 private:
  struct reader;
  struct runQueue;

  void accept();
  std::shared_ptr<reader> getSession(const ::ombrix::kcp::UdpAddr& addr);
  void checkTimeoutSession();
  void hookReadiness(const std::shared_ptr<reader>& r,
                     const std::shared_ptr<::ombrix::kcp::UDPSession>& udpSes);
  // Forgets r once the transport it was reading from has failed.
  void forget(const std::shared_ptr<reader>& r,
              const std::shared_ptr<::ombrix::kcp::UDPSession>& failed);
  void readLoop();
  // Reads what r's session holds; returns whether it must go back on the queue.
  bool drain(const std::shared_ptr<reader>& r, std::vector<std::uint8_t>& buf);
  void stopThreads();

  std::function<Clock::time_point()> now_;

  std::shared_ptr<::ombrix::kcp::Listener> listener_;
  std::shared_ptr<::ombrix::kcp::UdpSocket> conn_;

  // Guarded by tableMu_ (taken briefly; the accept thread is the only writer).
  mutable std::mutex tableMu_;
  Clock::duration sesTimeout_ = std::chrono::seconds(60);
  Clock::duration sesCleanTimeout_ = std::chrono::seconds(60);
  Clock::time_point sesCleanLastTime_;
  std::unordered_map<connTrackKey, std::shared_ptr<reader>, connTrackKeyHash> sesByConnTrack_;

  // The run queue of sessions with readable messages; shared with the
  // readiness hooks, which may outlive the acceptor.
  std::shared_ptr<runQueue> runq_;
  // Sessions whose transport is hooked and has not failed: they are read
  // whether or not they are still in the table.
  std::mutex liveMu_;
  std::unordered_map<reader*, std::shared_ptr<reader>> live_;

  std::mutex threadsMu_;  // guards the thread handles against concurrent Stop calls
  std::thread acceptThread_;
  std::vector<std::thread> readers_;
};

// Makes an idle acceptor (the registered creator of "kcp.Acceptor").
std::shared_ptr<Peer> NewAcceptor();

}  // namespace ombrix::peer::kcp
