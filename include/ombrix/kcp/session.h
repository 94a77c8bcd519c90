// UDPSession: one KCP conversation over a datagram socket, offered as a
// reliable, ordered connection with deadlines.
//
// A session owns its engine, optionally a forward-error-correction encoder and
// decoder and a packet cipher. Three kinds of thread drive it: the callers of
// Read and Write; a receive thread that feeds it datagrams (the session's own
// for a dialled session, the listener's for an accepted one); and its
// periodic update on SystemTimedSched(). One mutex guards the engine, the
// staging buffers, the transmit queue and the settings; socket writes happen
// under a second one, taken before the first is released, so one session's
// output is serialised and leaves in the order the engine produced it.
//
// Datagram layout: [nonce 16 | crc32 4] with a cipher, [seqid 4 | flag 2 |
// size 2] with FEC, then the KCP segments; the engine reserves these head
// bytes in every datagram.
//
// Threads that wait (Read, Write) sleep on a condition variable and re-check
// their flags after every wake-up. Sessions are held by std::shared_ptr; the
// scheduler keeps only a weak reference, so dropping the last reference
// stops the update cycle.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ombrix/base/bytes.h"
#include "ombrix/base/error.h"
#include "ombrix/kcp/crypt.h"
#include "ombrix/kcp/fec.h"
#include "ombrix/kcp/kcp.h"
#include "ombrix/kcp/nonce.h"
#include "ombrix/kcp/udp_socket.h"
#include "ombrix/kcp/xmit_buf.h"

namespace ombrix::kcp {

class Listener;

// Bytes of the cipher header: nonce and CRC-32.
inline constexpr int cryptHeaderSize = 20;
inline constexpr int nonceSize = 16;

// Decrypts a received datagram in place and verifies its CRC-32. Returns the
// bytes behind the cipher header, or nothing for a datagram too short to hold
// the header (dropped silently) or with a wrong checksum (counted in
// InCsumErrors). Sessions and the listener check datagrams alike.
std::optional<std::span<std::uint8_t>> openCipherHeader(BlockCrypt& block,
                                                        std::span<std::uint8_t> data);

// The part of a received datagram that goes to input: at most one pooled
// buffer's worth, what a receive buffer of that size would have kept.
inline std::span<std::uint8_t> receivedPart(std::span<std::uint8_t> d) {
  return d.first(std::min(d.size(), kXmitBufSize));
}

class UDPSession : public std::enable_shared_from_this<UDPSession> {
 public:
  // What an input step counted, published to DefaultSnmp once per batch.
  struct InputCounts {
    std::uint64_t pkts = 0, bytes = 0, inErrs = 0, kcpInErrors = 0, fecErrs = 0,
                  fecRecovered = 0, parityShards = 0;
  };

  using Clock = std::chrono::steady_clock;
  // A default-made time_point means no deadline.
  using Deadline = Clock::time_point;

  ~UDPSession();
  UDPSession(const UDPSession&) = delete;
  UDPSession& operator=(const UDPSession&) = delete;

  // Returns the bytes of at most one message: the rest of a message a
  // previous short read left, one whole message, or as much of one as b
  // holds. Blocks until data, the read deadline, a socket error or Close.
  std::pair<int, Error> Read(std::span<std::uint8_t> b);
  // WriteBuffers with the single buffer b.
  std::pair<int, Error> Write(ByteView b);
  // All or nothing: once the send window has room, every buffer is queued
  // (cut into pieces of at most mss bytes, each a message of its own in
  // message mode) and n is their total length. Blocks while the window is
  // full until room, the write deadline, a socket error or Close.
  std::pair<int, Error> WriteBuffers(std::span<const ByteView> v);

  // Sends what the windows still allow, drops all unsent data and stops the
  // session. A dialled session closes its socket (ending its receive thread);
  // an accepted one is removed from its listener. A second call returns
  // "io: read/write on closed pipe".
  Error Close();

  UdpAddr LocalAddr() const;
  UdpAddr RemoteAddr() const { return remote; }
  // Each wakes the blocked readers and/or writers so the new deadline takes
  // effect at once. Always succeed.
  Error SetDeadline(Deadline t);
  Error SetReadDeadline(Deadline t);
  Error SetWriteDeadline(Deadline t);

  // Let writes wait for the next periodic flush instead of sending at once.
  void SetWriteDelay(bool delay);
  // Values of 0 or less leave their window alone.
  void SetWindowSize(int sndwnd, int rcvwnd);
  // False (and no change) above 1500; otherwise true, even when the engine
  // refuses the value.
  bool SetMtu(int mtu);
  void SetStreamMode(bool enable);
  // Acknowledge received data at once instead of at the next flush.
  void SetACKNoDelay(bool nodelay);
  // Send every data datagram dup + 1 times; a negative value counts as 0.
  void SetDUP(int dup);
  void SetNoDelay(int nodelay, int interval, int resend, int nc);
  // "invalid operation" for an accepted session (the socket is the
  // listener's) or when neither the IPv4 TOS nor the IPv6 traffic class can
  // be set.
  Error SetDSCP(int dscp);
  // "invalid operation" for an accepted session.
  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);

  std::uint32_t GetConv() const { return conv_; }
  std::uint32_t GetRTO();
  std::int32_t GetSRTT();
  std::int32_t GetSRTTVar();
  std::shared_ptr<UdpSocket> GetConn() const { return conn; }
  // Bytes of cipher and FEC header in every datagram: 0, 8, 20 or 28.
  int HeaderSize() const { return headerSize; }
  // Runs f on the engine under the session lock (read-outs for tests and
  // tools; f must not call back into the session).
  void InspectKCP(const std::function<void(const KCP&)>& f);

  // Readiness hook for servers with many sessions: cb runs, outside the
  // session lock, on the thread that fed the datagram whenever a complete
  // message has become readable, and once on a read error or Close. It may
  // run while a previous call is still running on another thread; it must
  // not block. A typical cb posts the session to a small pool that drains it
  // with Read under a zero-wait deadline. Pass nullptr to remove it.
  void SetReadReadyCallback(std::function<void()> cb);

  // --- Entry points for the receive side (the listener and readLoop) ---

  // One received datagram: decrypts and checks it in place (with a cipher),
  // then kcpInput.
  void packetInput(std::span<std::uint8_t> data);
  // FEC demultiplexing and engine input for a datagram without cipher header;
  // then what the input produced is sent and the waiters it concerns woken.
  void kcpInput(ByteView data);

  // Input of the datagrams of one receive, for receive threads that take
  // runs of datagrams at once. The session lock is taken at the first
  // datagram and kept until the batch ends, so the run goes in without
  // contending with the session's users at every datagram; when the batch
  // ends (is destroyed), what the whole run produced is sent and the waiters
  // are woken once. Nothing else may be called on the session by the same
  // thread while a batch is open.
  class InputBatch {
   public:
    explicit InputBatch(UDPSession& s) : s_(s), lk_(s.mu, std::defer_lock) {}
    ~InputBatch() { s_.endInput(std::move(lk_), counts_); }
    InputBatch(const InputBatch&) = delete;
    InputBatch& operator=(const InputBatch&) = delete;

    void packetInput(std::span<std::uint8_t> data);
    void kcpInput(ByteView data);

   private:
    UDPSession& s_;
    std::unique_lock<std::mutex> lk_;
    InputCounts counts_;
  };

  // Stores the first read error and fails the waiting and later reads.
  void notifyReadError(Error err);

 private:
  friend std::shared_ptr<UDPSession> newUDPSession(std::uint32_t, int, int, Listener*,
                                                   std::shared_ptr<UdpSocket>, bool, const UdpAddr&,
                                                   std::shared_ptr<BlockCrypt>);
  enum class Wait { kRead, kWrite };

  UDPSession(std::uint32_t conv, int dataShards, int parityShards, Listener* l,
             std::shared_ptr<UdpSocket> conn, bool ownConn, const UdpAddr& remote,
             std::shared_ptr<BlockCrypt> block);

  // The engine's output: adds the FEC header (and parity), seals with the
  // cipher and queues dup + 1 copies; called under mu.
  void output(std::span<std::uint8_t> buf);
  // Writes nonce and checksum into the cipher header and encrypts in place.
  void seal(std::span<std::uint8_t> buf);
  // Sending happens after mu is released, so that other threads can use the
  // engine during the socket writes. takeTx (under mu) moves the
  // transmit queue to txsending and returns the lock on txMu, taken before
  // mu is released so that the session's datagrams leave in the order they
  // were queued; transmit sends and recycles them and releases that lock.
  std::unique_lock<std::mutex> takeTx();
  void transmit(std::unique_lock<std::mutex> tx);
  void update();
  void scheduleUpdate(Clock::time_point when);
  static void readLoop(std::weak_ptr<UDPSession> self, std::shared_ptr<UdpSocket> conn);
  struct Readiness {
    bool readable = false;           // a complete message is queued
    bool writable = false;           // the send window has room
    std::unique_lock<std::mutex> tx;  // what the input produced, to transmit
  };
  // Completes an input step under mu: drops empty messages and reports what
  // the caller should signal and transmit once mu is released.
  Readiness afterInput();
  // One datagram (cipher header removed) into the FEC decoder and engine;
  // takes mu through lk when the datagram reaches them and leaves it held.
  void input(ByteView data, std::unique_lock<std::mutex>& lk, InputCounts& n);
  // Ends an input step: publishes the counts and, when anything was input
  // (lk held), sends what it produced and wakes the waiters.
  void endInput(std::unique_lock<std::mutex> lk, const InputCounts& n);
  // Drops complete messages of 0 bytes at the head of the receive queue,
  // which Read could never deliver and would block everything behind.
  void dropEmptyMessages();
  bool windowOpen() const;
  bool closed();
  void notifyReadEvent();
  void notifyWriteEvent();
  void notifyWriteError(Error err);
  void runReadHook();
  // Waits for the direction's signal, its socket error, Close or the
  // deadline: success means try again, otherwise the error to return.
  Error wait(Wait which, Deadline deadline);
  // Close without the listener call-back (also run by the destructor).
  Error shutdown(bool fromDestructor);
  void stopReadThread();

  const std::uint32_t conv_;
  std::shared_ptr<UdpSocket> conn;
  const bool ownConn;
  Listener* const l;
  std::shared_ptr<BlockCrypt> block;
  const UdpAddr remote;
  std::unique_ptr<fecEncoder> fecEncoder_;
  std::unique_ptr<fecDecoder> fecDecoder_;
  int headerSize = 0;
  std::unique_ptr<KCP> kcp;

  // Guarded by mu.
  std::mutex mu;
  std::vector<std::uint8_t> recvbuf;
  std::size_t bufOff = 0, bufLen = 0;  // undelivered rest of the message in recvbuf
  std::vector<Buf> txqueue;            // datagrams for remote; emptied, never freed
  Deadline rd{}, wd{};
  bool ackNoDelay = false;
  bool writeDelay = false;
  int dup = 0;
  nonceAES128 nonce;

  // Datagrams being sent, guarded by txMu. Lock order: mu before txMu.
  std::mutex txMu;
  std::vector<Buf> txsending;
  std::vector<iovec> txiov;

  // Signals, guarded by sigMu. Lock order: mu before sigMu.
  std::mutex sigMu;
  std::condition_variable readCond, writeCond;
  bool die = false;
  bool chReadEvent = false, chWriteEvent = false;
  bool readFailed = false, writeFailed = false;
  Error socketReadError, socketWriteError;
  std::shared_ptr<const std::function<void()>> readHook;

  std::thread readThread;
};

// Makes a session. l is the owning listener, or nullptr for a dialled
// session, which then starts its own receive thread on conn. ownConn: the
// session closes conn on Close. Shard counts of 0 or less (or more than 256
// in all) mean no FEC; block may be null.
std::shared_ptr<UDPSession> newUDPSession(std::uint32_t conv, int dataShards, int parityShards,
                                          Listener* l, std::shared_ptr<UdpSocket> conn,
                                          bool ownConn, const UdpAddr& remote,
                                          std::shared_ptr<BlockCrypt> block);

// Resolves raddr ("host:port"), opens an unconnected socket on an ephemeral
// port (IPv4-only for an IPv4 address) and returns a session with a random
// conversation number. Sends nothing; the session accepts writes at once.
std::pair<std::shared_ptr<UDPSession>, Error> DialWithOptions(std::string_view raddr,
                                                              std::shared_ptr<BlockCrypt> block,
                                                              int dataShards, int parityShards);

}  // namespace ombrix::kcp
