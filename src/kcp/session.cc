/*
 * Carries a reliable byte stream over UDP by driving a KCP engine, optionally wrapped in forward
 * error correction (FEC) and a block cipher. On the way out, Write splits data into segments for
 * the engine. The engine's output callback adds parity shards, seals each packet and queues copies
 * in txqueue. takeTx swaps that queue into txsending under txMu, and transmit hands it to the
 * socket in batches. On the way in, readLoop (dialled sessions only) or a listener feeds datagrams
 * through an InputBatch, which opens the cipher header, decodes FEC and passes packets to the
 * engine; endInput then sends the replies and wakes Read and Write. mu guards the engine,
 * deadlines and txqueue; sigMu guards event flags, errors and die; the update tick is rescheduled
 * on the shared timed scheduler through a weak reference.
 */
#include "ombrix/kcp/session.h"

#include <isa-l/crc.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/listener.h"
#include "ombrix/kcp/snmp.h"
#include "ombrix/kcp/timed_sched.h"

namespace ombrix::kcp {

namespace {

// Little-endian: the bytes 01 00 00 00 give 1. Reads the checksum word of the cipher header and
// builds the random conversation number.
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Inverse of Load32, least significant byte first, so a Store32 followed by a Load32 of the same
// four bytes returns v.
void Store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// CRC-32 (IEEE 802.3, reflected; the checksum of zlib and Ethernet).
std::uint32_t Crc32(ByteView b) {
  // Seeded with 0. seal and openCipherHeader must both checksum the same range, everything after
  // cryptHeaderSize, or every packet fails the check.
  return crc32_gzip_refl(0, b.data(), b.size());
}

}  // namespace

UDPSession::UDPSession(std::uint32_t conv, int dataShards, int parityShards, Listener* listener,
                       std::shared_ptr<UdpSocket> c, bool own, const UdpAddr& raddr,
                       std::shared_ptr<BlockCrypt> cipher)
    : conv_(conv),
      conn(std::move(c)),
      ownConn(own),
      l(listener),
      block(std::move(cipher)),
      remote(raddr),
      recvbuf(kXmitBufSize) {
  // The nonce is ready before the engine exists, so the first output can already seal.
  nonce.Init();
  fecDecoder_ = newFECDecoder(dataShards, parityShards);
  fecEncoder_ = newFECEncoder(dataShards, parityShards, block ? cryptHeaderSize : 0);
  // headerSize counts the crypt header and then the FEC header (plus its 2-byte size field); the
  // engine reserves that many bytes in front of every packet, so output can fill the headers in
  // place without copying.
  if (block) headerSize += cryptHeaderSize;
  if (fecEncoder_) headerSize += static_cast<int>(fecHeaderSizePlus2);
  kcp = std::make_unique<KCP>(conv, [this](std::span<std::uint8_t> d) {
    // Buffers no longer than the reserved header plus one KCP header are never passed to output.
    if (d.size() >= static_cast<std::size_t>(headerSize) + kHeaderSize) output(d);
  });
  kcp->ReserveBytes(headerSize);
}

// The session is built directly into a shared_ptr because scheduleUpdate and readLoop hold only
// weak references to it, and weak_from_this is empty for an object that no shared_ptr owns.
std::shared_ptr<UDPSession> newUDPSession(std::uint32_t conv, int dataShards, int parityShards,
                                          Listener* l, std::shared_ptr<UdpSocket> conn,
                                          bool ownConn, const UdpAddr& remote,
                                          std::shared_ptr<BlockCrypt> block) {
  std::shared_ptr<UDPSession> s(new UDPSession(conv, dataShards, parityShards, l, std::move(conn),
                                               ownConn, remote, std::move(block)));
  // Only a dialled session (no listener) reads its own socket. A listener's sessions get their
  // input from the listener.
  if (l == nullptr) {
    // The thread gets a weak reference and its own socket reference, so it neither keeps the
    // session alive nor loses the socket while blocked on it.
    s->readThread = std::thread(&UDPSession::readLoop, std::weak_ptr<UDPSession>(s), s->conn);
    DefaultSnmp.ActiveOpens.fetch_add(1);
  } else {
    DefaultSnmp.PassiveOpens.fetch_add(1);
  }
  s->scheduleUpdate(UDPSession::Clock::now());
  // fetch_add returns the previous count, so +1 is the new count. For example, with 4 sessions
  // open, the 5th passes 5 to the high-water mark.
  DefaultSnmp.RaiseMaxConn(DefaultSnmp.CurrEstab.fetch_add(1) + 1);
  return s;
}

std::pair<std::shared_ptr<UDPSession>, Error> DialWithOptions(std::string_view raddr,
                                                              std::shared_ptr<BlockCrypt> block,
                                                              int dataShards, int parityShards) {
  auto [addr, rerr] = ResolveUDPAddr(raddr);
  if (rerr) return {nullptr, rerr};
  // An IPv4 remote gets an IPv4 socket; anything else goes to Open as AF_UNSPEC, which binds a
  // dual-stack IPv6 socket.
  auto [sock, serr] = UdpSocket::Open(addr.IsV4() ? AF_INET : AF_UNSPEC);
  if (serr) return {nullptr, serr};
  std::array<std::uint8_t, 4> r{};
  // If OpenSSL cannot supply random bytes, the dial fails instead of going on with the zeroed
  // array.
  if (RAND_bytes(r.data(), static_cast<int>(r.size())) != 1) {
    return {nullptr, Error("crypto/rand: no random bytes for the conversation number")};
  }
  // ownConn is true, so Close also closes this socket and stopReadThread can join the reader.
  return {newUDPSession(Load32(r.data()), dataShards, parityShards, nullptr, std::move(sock), true,
                        addr, std::move(block)),
          {}};
}

UDPSession::~UDPSession() {
  // fromDestructor skips the read hook; if Close already ran, shutdown only returns ErrClosedPipe,
  // which is ignored here.
  shutdown(true);
  stopReadThread();
}

void UDPSession::stopReadThread() {
  if (!readThread.joinable()) return;
  // The loop ends once its socket is closed, which only an owned socket is
  // here. Otherwise, and on the loop's own thread (the last reference may be
  // dropped there), let it go: it holds its socket and only a weak reference
  // to the session, and ends at its next datagram or socket error.
  if (ownConn && readThread.get_id() != std::this_thread::get_id()) {
    readThread.join();
  } else {
    readThread.detach();
  }
}

// ---------------------------------------------------------------- reading

std::pair<int, Error> UDPSession::Read(std::span<std::uint8_t> b) {
  // Each pass either returns data or blocks in wait until an event, error, close or deadline; it
  // then retries from the top.
  for (;;) {
    std::unique_lock lk(mu);
    // Bytes left from an earlier message that did not fit the caller's buffer are served before
    // any new message, so message data stays in order.
    if (bufLen > 0) {
      const std::size_t n = std::min(bufLen, b.size());
      if (n > 0) std::memcpy(b.data(), recvbuf.data() + bufOff, n);
      bufOff += n;
      bufLen -= n;
      lk.unlock();
      DefaultSnmp.BytesReceived.fetch_add(n);
      return {static_cast<int>(n), {}};
    }
    // Zero-length messages are dropped first; otherwise PeekSize would return 0 for them and stall
    // readable messages behind them.
    dropEmptyMessages();
    const int size = kcp->PeekSize();
    if (size > 0) {
      const auto usize = static_cast<std::size_t>(size);
      std::size_t n = usize;
      // A message that fits goes straight into b. A larger one is received whole into recvbuf,
      // which grows if needed. Example: a 3000-byte message read into a 1000-byte b returns 1000
      // and leaves bufOff 1000, bufLen 2000 for the next two reads.
      if (b.size() >= usize) {
        kcp->Recv(b);
      } else {
        if (recvbuf.size() < usize) recvbuf.resize(usize);
        kcp->Recv({recvbuf.data(), usize});
        n = b.size();
        if (n > 0) std::memcpy(b.data(), recvbuf.data(), n);
        bufOff = n;
        bufLen = usize - n;
      }
      lk.unlock();
      DefaultSnmp.BytesReceived.fetch_add(n);
      return {static_cast<int>(n), {}};
    }
    // The deadline is copied under mu, where the setters write it; wait runs without mu so input
    // can reach the engine meanwhile.
    const Deadline deadline = rd;
    lk.unlock();
    if (Error err = wait(Wait::kRead, deadline)) return {0, err};
  }
}

// Receiving into a 1-byte buffer removes each zero-length message at the head of the queue, so an
// empty message never counts as readable or makes Read return 0.
void UDPSession::dropEmptyMessages() {
  std::array<std::uint8_t, 1> none{};
  while (kcp->PeekSize() == 0) kcp->Recv(none);
}

// ---------------------------------------------------------------- writing

std::pair<int, Error> UDPSession::Write(ByteView b) {
  return WriteBuffers({&b, 1});
}

// The queue of unsent segments must be below both the local send window and the window the peer
// last advertised.
bool UDPSession::windowOpen() const {
  const auto waitsnd = static_cast<std::uint32_t>(kcp->WaitSnd());
  return waitsnd < kcp->snd_wnd && waitsnd < kcp->rmt_wnd;
}

std::pair<int, Error> UDPSession::WriteBuffers(std::span<const ByteView> v) {
  for (;;) {
    {
      std::lock_guard sl(sigMu);
      // A socket write error is reported before a close, and both are checked before mu is taken.
      if (writeFailed) return {0, socketWriteError};
      if (die) return {0, Raise(ErrClosedPipe())};
    }
    std::unique_lock lk(mu);
    // The window is checked once; every buffer in v is then queued, even if this overruns the
    // window.
    if (windowOpen()) {
      std::size_t n = 0;
      for (ByteView b : v) {
        n += b.size();
        if (b.empty()) {
          kcp->Send(b);  // refused; kept so an empty write still flushes
          continue;
        }
        const std::size_t mss = kcp->mss;
        // Each buffer is split at the engine's mss. For example, with mss 1400, 3000 bytes go in
        // as 1400, 1400 and 200.
        for (std::size_t off = 0; off < b.size(); off += mss) {
          kcp->Send(b.subspan(off, std::min(mss, b.size() - off)));
        }
      }
      std::unique_lock<std::mutex> tx;
      // The data leaves now if the window just filled or write delay is off; otherwise the next
      // update tick flushes it.
      if (!windowOpen() || !writeDelay) {
        kcp->flush(false);
        tx = takeTx();
      }
      lk.unlock();
      // Sending runs without mu; the txMu lock held in tx keeps another thread from swapping
      // txsending until this batch is out.
      transmit(std::move(tx));
      DefaultSnmp.BytesSent.fetch_add(n);
      return {static_cast<int>(n), {}};
    }
    const Deadline deadline = wd;
    lk.unlock();
    if (Error err = wait(Wait::kWrite, deadline)) return {0, err};
  }
}

// ---------------------------------------------------------------- signals

Error UDPSession::wait(Wait which, Deadline deadline) {
  // One flag, error, stored error and condition per direction, picked once; all of them are read
  // under sigMu.
  const bool reading = which == Wait::kRead;
  bool& event = reading ? chReadEvent : chWriteEvent;
  const bool& failed = reading ? readFailed : writeFailed;
  const Error& stored = reading ? socketReadError : socketWriteError;
  std::condition_variable& cond = reading ? readCond : writeCond;
  std::unique_lock sl(sigMu);
  for (;;) {
    // The event is consumed, so one notify wakes one pass of the caller's loop, and the caller
    // re-checks its own state.
    if (event) {
      event = false;
      return {};
    }
    // Once closed, the closed-session error wins over the socket error the
    // closing itself causes on the receive thread.
    if (die) return Raise(ErrClosedPipe());
    if (failed) return stored;
    // A default Deadline means no deadline: block until notified.
    if (deadline == Deadline{}) {
      cond.wait(sl);
    } else {
      if (Clock::now() >= deadline) return Raise(ErrTimeout());
      // Wakes on notify, deadline or spuriously; the loop re-checks in the same order and reports
      // ErrTimeout once the time has passed.
      cond.wait_until(sl, deadline);
    }
  }
}

bool UDPSession::closed() {
  std::lock_guard sl(sigMu);
  return die;
}

// Signals are raised after sigMu is released, so that a woken waiter does not
// block at once on the lock its waker still holds.

void UDPSession::notifyReadEvent() {
  {
    std::lock_guard sl(sigMu);
    // A flag already set but not yet consumed makes a second notify a no-op, so repeated events
    // coalesce.
    if (chReadEvent) return;
    chReadEvent = true;
  }
  readCond.notify_all();
}

void UDPSession::notifyWriteEvent() {
  {
    std::lock_guard sl(sigMu);
    if (chWriteEvent) return;
    chWriteEvent = true;
  }
  writeCond.notify_all();
}

void UDPSession::notifyReadError(Error err) {
  {
    std::lock_guard sl(sigMu);
    // Only the first socket error is kept. The hook also runs, so a caller driven by the callback
    // learns the read side failed.
    if (readFailed) return;
    readFailed = true;
    socketReadError = std::move(err);
  }
  readCond.notify_all();
  runReadHook();
}

void UDPSession::notifyWriteError(Error err) {
  {
    std::lock_guard sl(sigMu);
    if (writeFailed) return;
    writeFailed = true;
    socketWriteError = std::move(err);
  }
  writeCond.notify_all();
}

void UDPSession::SetReadReadyCallback(std::function<void()> cb) {
  // An empty callback clears the hook. It is kept as a shared_ptr to const so runReadHook can copy
  // it under sigMu and call it unlocked.
  auto hook = cb ? std::make_shared<const std::function<void()>>(std::move(cb)) : nullptr;
  std::lock_guard sl(sigMu);
  readHook = std::move(hook);
}

void UDPSession::runReadHook() {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard sl(sigMu);
    hook = readHook;
  }
  // Called without sigMu, so the hook may call back into the session, including
  // SetReadReadyCallback.
  if (hook) (*hook)();
}

// ---------------------------------------------------------------- output

void UDPSession::seal(std::span<std::uint8_t> buf) {
  // Layout: nonce, then the CRC-32 of everything after the crypt header, then the payload; the
  // whole buffer, header included, is then encrypted in place.
  nonce.Fill(buf.first(nonceSize));
  Store32(buf.data() + nonceSize, Crc32(buf.subspan(cryptHeaderSize)));
  block->Encrypt(buf, buf);
}

void UDPSession::output(std::span<std::uint8_t> buf) {
  fecEncoder::Shards parity;
  // Parity is computed from the plaintext packet before seal encrypts buf in place; the receiver
  // decodes after opening.
  if (fecEncoder_) parity = fecEncoder_->encode(buf);
  if (block) seal(buf);
  // dup counts extra copies: dup 2 puts three identical datagrams on the queue, all sealed once
  // with the same nonce.
  const int copies = dup + 1;
  for (int i = 0; i < copies; ++i) {
    // Each copy gets its own transmit buffer, owned by txqueue until transmit clears txsending.
    Buf b = xmitBuf(buf.size());
    std::memcpy(b.data(), buf.data(), buf.size());
    txqueue.push_back(std::move(b));
  }
  for (std::span<std::uint8_t> shard : parity) {
    // Parity lives in the encoder's cache; seal a copy, not the cache.
    Buf b = xmitBuf(shard.size());
    std::memcpy(b.data(), shard.data(), shard.size());
    if (block) seal(b.span());
    txqueue.push_back(std::move(b));
  }
}

// Needs mu held, since txqueue is guarded by it. The lock order is mu then txMu. It returns an
// empty lock when nothing is queued, and transmit then does nothing.
std::unique_lock<std::mutex> UDPSession::takeTx() {
  if (txqueue.empty()) return {};
  std::unique_lock tx(txMu);
  txsending.swap(txqueue);  // both keep their storage: nothing is allocated
  return tx;
}

void UDPSession::transmit(std::unique_lock<std::mutex> tx) {
  if (!tx.owns_lock()) return;
  txiov.clear();
  for (Buf& b : txsending) txiov.push_back({b.data(), b.size()});
  // WriteBatch reports how many datagrams left even when it fails partway; only those are counted
  // below.
  auto [pkts, err] = conn->WriteBatch(txiov, remote);
  if (err) notifyWriteError(std::move(err));
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < pkts; ++i) bytes += txsending[i].size();
  // Unsent buffers are dropped too; the engine retransmits what was not acknowledged.
  txsending.clear();  // returns every buffer, sent or not
  if (pkts > 0) {
    DefaultSnmp.OutPkts.fetch_add(pkts);
    DefaultSnmp.OutBytes.fetch_add(bytes);
  }
}

// ---------------------------------------------------------------- update

void UDPSession::scheduleUpdate(Clock::time_point when) {
  // The task holds a weak reference, so a pending update does not keep the session alive; once the
  // session is gone the chain of ticks stops.
  SystemTimedSched().Put(
      [w = weak_from_this()] {
        if (auto s = w.lock()) s->update();
      },
      when);
}

void UDPSession::update() {
  // A closed session is not rescheduled, which ends its ticks.
  if (closed()) return;
  std::uint32_t interval;
  bool writable;
  std::unique_lock<std::mutex> tx;
  {
    std::lock_guard lk(mu);
    // flush returns the milliseconds until the next tick, used for the reschedule below.
    interval = kcp->flush(false);
    writable = windowOpen();
    tx = takeTx();
  }
  // Each tick wakes writers while the window is open, even if no input arrived.
  if (writable) notifyWriteEvent();
  transmit(std::move(tx));
  scheduleUpdate(Clock::now() + std::chrono::milliseconds(interval));
}

// ---------------------------------------------------------------- input

std::optional<std::span<std::uint8_t>> openCipherHeader(BlockCrypt& block,
                                                        std::span<std::uint8_t> data) {
  // Too-short packets are dropped before decrypting. Decryption is in place; a checksum mismatch
  // counts in InCsumErrors, and the part after the header is returned.
  if (data.size() < static_cast<std::size_t>(cryptHeaderSize)) return std::nullopt;
  block.Decrypt(data, data);
  if (Crc32(data.subspan(cryptHeaderSize)) != Load32(data.data() + nonceSize)) {
    DefaultSnmp.InCsumErrors.fetch_add(1);
    return std::nullopt;
  }
  return data.subspan(cryptHeaderSize);
}

void UDPSession::packetInput(std::span<std::uint8_t> data) {
  InputBatch(*this).packetInput(data);
}

void UDPSession::kcpInput(ByteView data) {
  InputBatch(*this).kcpInput(data);
}

void UDPSession::InputBatch::packetInput(std::span<std::uint8_t> data) {
  if (s_.block) {
    auto body = openCipherHeader(*s_.block, data);
    if (!body) return;
    data = *body;
  }
  // A body shorter than a KCP header is dropped without counting.
  if (data.size() >= kHeaderSize) kcpInput(data);
}

void UDPSession::InputBatch::kcpInput(ByteView data) {
  s_.input(data, lk_, counts_);
}

// Needs mu held: it reads the engine and takes the transmit queue.
UDPSession::Readiness UDPSession::afterInput() {
  dropEmptyMessages();
  return {.readable = kcp->PeekSize() > 0, .writable = windowOpen(), .tx = takeTx()};
}

void UDPSession::input(ByteView data, std::unique_lock<std::mutex>& lk, InputCounts& n) {
  // The FEC type sits in bytes 4 and 5, little-endian; a packet too short for an FEC header gets 0
  // and is handled as plain KCP.
  const std::uint16_t flag =
      data.size() >= fecHeaderSize ? static_cast<std::uint16_t>(data[4] | data[5] << 8) : 0;
  ++n.pkts;
  n.bytes += data.size();
  if (flag != typeData && flag != typeParity) {
    // mu is taken by the first packet that reaches the engine and kept for the rest of the batch;
    // endInput releases it.
    if (!lk.owns_lock()) lk.lock();
    if (kcp->Input(data, true, ackNoDelay) != 0) ++n.kcpInErrors;
    return;
  }
  // A data or parity shard too short for the FEC header plus its 2-byte size field counts as an
  // input error.
  if (data.size() < fecHeaderSizePlus2) {
    ++n.inErrs;
    return;
  }
  if (flag == typeParity) ++n.parityShards;
  if (!lk.owns_lock()) lk.lock();
  // A peer may send FEC while this side has none: learn its shard counts
  // from the traffic.
  if (!fecDecoder_) fecDecoder_ = newFECDecoder(1, 1);
  std::vector<Buf> recovered = fecDecoder_->decode(data);
  // Only data shards carry a KCP packet, after the FEC header and size field; parity only feeds
  // the decoder.
  if (flag == typeData && kcp->Input(data.subspan(fecHeaderSizePlus2), true, ackNoDelay) != 0) {
    ++n.kcpInErrors;
  }
  for (Buf& r : recovered) {
    if (r.size() >= 2) {
      // A recovered shard starts with a little-endian length that includes its own 2 bytes. Bytes
      // 0a 00 give 10, so the engine gets bytes 2 to 9. Lengths below 2 or past the shard count as
      // FEC errors.
      const std::size_t sz = r.data()[0] | std::size_t{r.data()[1]} << 8;
      if (sz >= 2 && sz <= r.size()) {
        if (kcp->Input(r.span().subspan(2, sz - 2), false, ackNoDelay) == 0) {
          ++n.fecRecovered;
        } else {
          ++n.kcpInErrors;
        }
        continue;
      }
    }
    ++n.fecErrs;
  }
}

void UDPSession::endInput(std::unique_lock<std::mutex> lk, const InputCounts& n) {
  // Zero counts are skipped to save atomic writes on the shared counters.
  auto publish = [](Snmp::Counter& c, std::uint64_t v) {
    if (v != 0) c.fetch_add(v);
  };
  publish(DefaultSnmp.InPkts, n.pkts);
  publish(DefaultSnmp.InBytes, n.bytes);
  publish(DefaultSnmp.InErrs, n.inErrs);
  publish(DefaultSnmp.FECParityShards, n.parityShards);
  publish(DefaultSnmp.KCPInErrors, n.kcpInErrors);
  publish(DefaultSnmp.FECErrs, n.fecErrs);
  publish(DefaultSnmp.FECRecovered, n.fecRecovered);
  // An unlocked lk means no packet reached the engine, so there is nothing to send or signal.
  if (!lk.owns_lock()) return;  // nothing reached the engine
  Readiness ready = afterInput();
  lk.unlock();
  // What the input produced (acknowledgements, data the window let out) is
  // sent before the waiters are woken: a woken writer would otherwise wait
  // for these sends to end before its own. Both happen after mu is released,
  // since a waiter woken under it would run just to block on it again.
  transmit(std::move(ready.tx));
  if (ready.readable) notifyReadEvent();
  if (ready.writable) notifyWriteEvent();
  // The hook runs after the flags are set, so a read it triggers finds the data.
  if (ready.readable) runReadHook();
}

void UDPSession::readLoop(std::weak_ptr<UDPSession> self, std::shared_ptr<UdpSocket> conn) {
  conn->EnableReceiveBatching();
  std::vector<std::uint8_t> buf(kMaxReceiveRun);
  for (;;) {
    UdpAddr from;
    std::size_t segment = 0;
    auto [n, err] = conn->ReadBatch(buf, from, segment);
    // The session is locked again after every receive; once it is destroyed, the thread returns
    // after its next datagram or error.
    auto s = self.lock();
    if (!s) return;
    if (err) {
      // An error after close is the close itself shutting the socket down, so it is not reported.
      if (!s->closed()) s->notifyReadError(std::move(err));
      return;
    }
    // A dialled session talks to one peer: anything else is foreign.
    if (!(from == s->remote)) {
      // Each foreign datagram in the run counts as one input error.
      ForEachDatagram(std::span(buf.data(), static_cast<std::size_t>(n)), segment,
                      [](std::span<std::uint8_t>) { DefaultSnmp.InErrs.fetch_add(1); });
      continue;
    }
    // A run of datagrams is input as a whole: what it produces leaves, and
    // the waiters are woken, once after its last datagram.
    InputBatch batch(*s);
    ForEachDatagram(std::span(buf.data(), static_cast<std::size_t>(n)), segment,
                    [&](std::span<std::uint8_t> d) { batch.packetInput(receivedPart(d)); });
  }
}

// ---------------------------------------------------------------- settings

UdpAddr UDPSession::LocalAddr() const {
  return conn->LocalAddr();
}

// After the new deadline is stored, the notify makes wait return; Read and WriteBuffers then loop,
// re-read rd or wd and wait again under the new value.
Error UDPSession::SetDeadline(Deadline t) {
  {
    std::lock_guard lk(mu);
    rd = t;
    wd = t;
  }
  notifyReadEvent();
  notifyWriteEvent();
  return {};
}

Error UDPSession::SetReadDeadline(Deadline t) {
  {
    std::lock_guard lk(mu);
    rd = t;
  }
  notifyReadEvent();
  return {};
}

Error UDPSession::SetWriteDeadline(Deadline t) {
  {
    std::lock_guard lk(mu);
    wd = t;
  }
  notifyWriteEvent();
  return {};
}

void UDPSession::SetWriteDelay(bool delay) {
  std::lock_guard lk(mu);
  writeDelay = delay;
}

void UDPSession::SetWindowSize(int sndwnd, int rcvwnd) {
  std::lock_guard lk(mu);
  kcp->WndSize(sndwnd, rcvwnd);
}

bool UDPSession::SetMtu(int mtu) {
  // Packets may not outgrow the transmit buffers, which are kXmitBufSize bytes.
  if (mtu > static_cast<int>(kXmitBufSize)) return false;
  std::lock_guard lk(mu);
  kcp->SetMtu(mtu);
  return true;
}

void UDPSession::SetStreamMode(bool enable) {
  std::lock_guard lk(mu);
  kcp->stream = enable ? 1 : 0;
}

void UDPSession::SetACKNoDelay(bool nodelay) {
  std::lock_guard lk(mu);
  ackNoDelay = nodelay;
}

void UDPSession::SetDUP(int d) {
  std::lock_guard lk(mu);
  dup = std::max(d, 0);  // every datagram leaves at least once
}

void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lk(mu);
  kcp->NoDelay(nodelay, interval, resend, nc);
}

Error UDPSession::SetDSCP(int dscp) {
  std::lock_guard lk(mu);
  // Only a session that reads its own socket may change it; a listener's sessions share the
  // listener's socket.
  if (l != nullptr) return Raise(ErrInvalidOperation());
  // DSCP fills the top six bits of the IPv4 TOS byte (dscp 10 becomes 40) but is the IPv6 traffic
  // class as given. One of the two succeeding is enough.
  const bool tos = !conn->SetTOS(dscp << 2);
  const bool tclass = !conn->SetTrafficClass(dscp);
  if (tos || tclass) return {};
  return Raise(ErrInvalidOperation());
}

Error UDPSession::SetReadBuffer(int bytes) {
  std::lock_guard lk(mu);
  if (l != nullptr) return Raise(ErrInvalidOperation());
  return conn->SetReadBuffer(bytes);
}

Error UDPSession::SetWriteBuffer(int bytes) {
  std::lock_guard lk(mu);
  if (l != nullptr) return Raise(ErrInvalidOperation());
  return conn->SetWriteBuffer(bytes);
}

std::uint32_t UDPSession::GetRTO() {
  std::lock_guard lk(mu);
  return kcp->rx_rto;
}

std::int32_t UDPSession::GetSRTT() {
  std::lock_guard lk(mu);
  return kcp->rx_srtt;
}

std::int32_t UDPSession::GetSRTTVar() {
  std::lock_guard lk(mu);
  return kcp->rx_rttvar;
}

void UDPSession::InspectKCP(const std::function<void(const KCP&)>& f) {
  // f runs under mu, so it must not call session methods that take mu.
  std::lock_guard lk(mu);
  f(*kcp);
}

// ---------------------------------------------------------------- close

Error UDPSession::shutdown(bool fromDestructor) {
  {
    std::lock_guard sl(sigMu);
    // Only the first caller shuts down; later calls, including the destructor's, get
    // ErrClosedPipe.
    if (die) return Raise(ErrClosedPipe());
    die = true;
  }
  // die is set before the waiters are woken, so they return ErrClosedPipe rather than a socket
  // error.
  readCond.notify_all();
  writeCond.notify_all();
  DefaultSnmp.CurrEstab.fetch_sub(1);
  std::unique_lock<std::mutex> tx;
  {
    std::lock_guard lk(mu);
    kcp->flush(false);  // best effort: send what the windows still allow
    tx = takeTx();
    // The engine's transmit buffers are released while mu is still held, after the last flush is
    // taken.
    kcp->ReleaseTX();
    if (fecDecoder_) fecDecoder_->release();
  }
  transmit(std::move(tx));
  if (!fromDestructor) runReadHook();
  // Closing an owned socket wakes readLoop's receive, which then sees the session closed and ends.
  if (l == nullptr && ownConn) return conn->Close();
  return {};
}

Error UDPSession::Close() {
  // A repeated Close returns ErrClosedPipe without touching the listener or the thread.
  if (Error err = shutdown(false); err.Is(ErrClosedPipe()))
    return err;
  else if (l != nullptr) {
    // A listener's session is removed from the listener by remote address; the shared socket stays
    // open.
    l->closeSession(remote);
    return {};
  } else {
    // Joins the reader thread when the socket is owned (its close ends the loop), detaches it
    // otherwise.
    stopReadThread();
    return err;
  }
}

}  // namespace ombrix::kcp
