// kcpSession: the Session of the KCP peers. It wraps one transport session
// (ombrix::kcp::UDPSession) and offers the raw packet operations of the packet
// transmitters (proc::DataReader on its Raw() object, proc::DataWriter on
// itself). A session has no processor of its own: it acts on its peer's
// CoreProcBundle. KCP sessions are never numbered; ID() is always 0.
//
// The connector makes its one session up front and sets the transport session
// once dialled; the acceptor keeps one per remote address and sets a new
// transport session on every acceptance:
//
//   auto ses = std::make_shared<kcpSession>(peer, peer->GetBundle());
//   ses->SetKcpSession(udpSes);
//   while (running) ses->Recv(buf);   // one packet read, decoded and delivered
//
// Threads: the transport session reference is guarded by a reader/writer lock,
// so Send, Close and WriteData may run on any thread while another sets it.
// Recv and ReadData belong to the one thread that reads the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>

#include "ombrix/base/bytes.h"
#include "ombrix/base/error.h"
#include "ombrix/core/any_msg.h"
#include "ombrix/core/event.h"
#include "ombrix/core/session.h"
#include "ombrix/kcp/session.h"
#include "ombrix/kcp/udp_socket.h"
#include "ombrix/peer/context_set.h"
#include "ombrix/peer/proc_bundle.h"
#include "ombrix/proc/data_io.h"

namespace ombrix::peer::kcp {

// The acceptor's table key for a remote address (defined with the acceptor).
struct connTrackKey;

class kcpSession final : public Session,
                         public proc::DataReader,
                         public proc::DataWriter,
                         public CoreContextSet,
                         public std::enable_shared_from_this<kcpSession> {
 public:
  using Clock = std::chrono::steady_clock;

  // peer owns the session and outlives it; bundle is the peer's own.
  kcpSession(ombrix::Peer* peer, CoreProcBundle& bundle) : pInterface_(peer), bundle_(bundle) {}

  // The transport session; empty until connected or accepted.
  void SetKcpSession(std::shared_ptr<::ombrix::kcp::UDPSession> udpSes);
  std::shared_ptr<::ombrix::kcp::UDPSession> GetKcpSession() const;

  // --- Session ---
  // Closes the transport session, if any. Sends no event.
  void Close() override;
  std::int64_t ID() const override { return 0; }
  ombrix::Peer* Peer() const override { return pInterface_; }
  RawObject* Raw() override { return this; }
  // Hands msg to the bundle's SendMessage as a send event, on the calling thread.
  void Send(const AnyMsg& msg) override;

  // --- The peer's processor bundle, shared by all its sessions ---
  CoreProcBundle& GetBundle() const { return bundle_; }
  Error ReadMessage(AnyMsg& msg) { return bundle_.ReadMessage(*this, msg); }
  void SendMessage(EventPtr ev) const { bundle_.SendMessage(std::move(ev)); }
  void ProcEvent(EventPtr ev) const { bundle_.ProcEvent(std::move(ev)); }

  // --- Raw packets ---
  // The packet most recently read by Recv: a view into Recv's buffer.
  ByteView ReadData() const override { return pkt_; }
  // Writes data as one transport message; dropped silently without a
  // transport session. The transport's result is ignored.
  void WriteData(ByteView data) override;

  // Reads one message from the transport session into data, then passes it
  // through the bundle's transmitter and delivers a decoded message to the
  // bundle's ProcEvent as a RecvMsgEvent, on the calling thread. A failed
  // read writes the Error line "kcp读取错误 <error>" and delivers nothing; a
  // "timeout" (a read deadline the caller set has passed) only returns: it is
  // not a failure, and nothing was read.
  // Without a transport session the read fails with
  // "io: read/write on closed pipe". Returns the read's error, so that a
  // reading loop can tell that the transport has failed or been closed.
  Error Recv(std::span<std::uint8_t> data);

  // The local address of the transport session; empty without one.
  ::ombrix::kcp::UdpAddr LocalAddress() const;

  // --- Acceptor bookkeeping ---
  // Whether the current time is before the session's expiry.
  bool IsAlive() const { return Clock::now() < TimeOutTick(); }
  void SetTimeOutTick(Clock::time_point t) { timeOutTick_.store(t.time_since_epoch().count()); }
  Clock::time_point TimeOutTick() const {
    return Clock::time_point(Clock::duration(timeOutTick_.load()));
  }
  // The acceptor's key for this session's remote address.
  void SetKey(std::shared_ptr<const connTrackKey> k) { key_ = std::move(k); }
  const std::shared_ptr<const connTrackKey>& Key() const { return key_; }

 private:
  ombrix::Peer* const pInterface_;
  CoreProcBundle& bundle_;
  ByteView pkt_;  // the last packet read; only the reading thread touches it

  mutable std::shared_mutex connGuard_;  // guards kcpSession_
  std::shared_ptr<::ombrix::kcp::UDPSession> kcpSession_;

  std::atomic<Clock::rep> timeOutTick_{0};
  std::shared_ptr<const connTrackKey> key_;
};

}  // namespace ombrix::peer::kcp
