#include "ombrix/kcp/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/fec.h"
#include "ombrix/kcp/kcp.h"

namespace ombrix::kcp {
namespace {

std::uint16_t Load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

struct Conversation {
  std::uint32_t conv;
  std::uint32_t sn;
};

// The conversation a datagram (cipher header removed, at least one segment
// header long) belongs to: that of its first segment, behind the FEC header
// for a data shard. A parity shard, or a data shard too short to hold a
// segment header, shows none.
std::optional<Conversation> DetectConversation(ByteView d) {
  const std::uint16_t flag = Load16(d.data() + 4);
  if (flag == typeData) {
    if (d.size() < fecHeaderSizePlus2 + kHeaderSize) return std::nullopt;
    d = d.subspan(fecHeaderSizePlus2);
  } else if (flag == typeParity) {
    return std::nullopt;
  }
  return Conversation{Load32(d.data()), Load32(d.data() + kSnOffset)};
}

}  // namespace

Listener::Listener(std::shared_ptr<BlockCrypt> b, int d, int p, std::shared_ptr<UdpSocket> c, bool own)
    : block(std::move(b)), dataShards(d), parityShards(p), conn(std::move(c)), ownConn(own) {}

Listener::~Listener() {
  {
    std::lock_guard lock(acceptMu);
    die = true;
  }
  stopMonitor();
  // The sessions still routed to point back at this listener and can get no
  // more datagrams: close them (which takes them out of the map) before the
  // listener goes.
  std::vector<std::shared_ptr<UDPSession>> left;
  {
    std::shared_lock lock(sessionLock);
    for (auto& [key, s] : sessions) left.push_back(s);
  }
  for (auto& s : left) s->Close();
  chAccepts.clear();
}

void Listener::stopMonitor() {
  stopping.store(true, std::memory_order_release);
  if (ownConn) {
    conn->Close();  // fails the blocked read
  } else if (!conn->Closed()) {
    // The socket is not ours to close: wake the blocked read with an empty
    // datagram to ourselves. The monitor sees the flag after any read.
    UdpAddr self = conn->LocalAddr();
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (self.IsV4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(self.Port());
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      in6->sin6_port = htons(self.Port());
      len = sizeof(sockaddr_in6);
    }
    conn->WriteTo({}, UdpAddr::From(reinterpret_cast<const sockaddr*>(&ss), len));
  }
  if (monitorThread.joinable()) monitorThread.join();
}

std::pair<std::shared_ptr<Listener>, Error> serveConn(std::shared_ptr<BlockCrypt> block, int dataShards,
                                                      int parityShards, std::shared_ptr<UdpSocket> conn,
                                                      bool ownConn) {
  std::shared_ptr<Listener> l(
      new Listener(std::move(block), dataShards, parityShards, std::move(conn), ownConn));
  l->monitorThread = std::thread([raw = l.get()] { raw->monitor(); });
  return {l, {}};
}

std::pair<std::shared_ptr<Listener>, Error> ListenWithOptions(std::string_view laddr,
                                                              std::shared_ptr<BlockCrypt> block,
                                                              int dataShards, int parityShards) {
  auto [addr, rerr] = ResolveUDPAddr(laddr);
  if (rerr) return {nullptr, rerr};
  auto [sock, berr] = UdpSocket::Bind(addr);
  if (berr) return {nullptr, berr};
  return serveConn(std::move(block), dataShards, parityShards, std::move(sock), true);
}

void Listener::monitor() {
  // Only a socket of our own: a borrowed one may have other readers, which
  // would not expect runs of datagrams.
  if (ownConn) conn->EnableReceiveBatching();
  std::vector<std::uint8_t> buf(kMaxReceiveRun);  // every consumer copies what it keeps
  for (;;) {
    UdpAddr from;
    std::size_t segment = 0;
    auto [n, err] = conn->ReadBatch(buf, from, segment);
    if (stopping.load(std::memory_order_acquire)) return;
    if (err) {
      notifyReadError(err);
      return;
    }
    inputRun(std::span(buf.data(), static_cast<std::size_t>(n)), segment, from);
  }
}

void Listener::packetInput(std::span<std::uint8_t> data, const UdpAddr& addr) {
  inputRun(data, data.size(), addr);
}

// Feeds datagrams to sessions through an input batch, kept open while the
// datagrams go to the same session: a run from one source normally feeds one
// session, which then takes its lock, sends and signals once for all of it.
class Listener::Feeder {
 public:
  void feed(const std::shared_ptr<UDPSession>& s, ByteView d) {
    if (s != cur_) {
      end();
      cur_ = s;
      batch_.emplace(*cur_);
    }
    batch_->kcpInput(d);
  }
  // Ends the open batch; required before its session is closed.
  void end() {
    batch_.reset();
    cur_.reset();
  }
  ~Feeder() { end(); }

 private:
  std::shared_ptr<UDPSession> cur_;
  std::optional<UDPSession::InputBatch> batch_;
};

void Listener::inputRun(std::span<std::uint8_t> run, std::size_t segment, const UdpAddr& addr) {
  const std::string key = addr.String();
  Feeder feeder;
  ForEachDatagram(run, segment,
                  [&](std::span<std::uint8_t> d) { route(receivedPart(d), addr, key, feeder); });
}

void Listener::route(std::span<std::uint8_t> data, const UdpAddr& addr, const std::string& key,
                     Feeder& feeder) {
  if (block) {
    auto body = openCipherHeader(*block, data);
    if (!body) return;
    data = *body;
  }
  if (data.size() < kHeaderSize) return;

  std::shared_ptr<UDPSession> s;
  {
    std::shared_lock lock(sessionLock);
    if (auto it = sessions.find(key); it != sessions.end()) s = it->second;
  }
  const std::optional<Conversation> c = DetectConversation(data);

  if (s) {
    if (!c || c->conv == s->GetConv()) {
      feeder.feed(s, data);
      return;
    }
    if (c->sn != 0) return;  // a stray datagram of some other conversation
    // The peer started over from the same address: its old session goes.
    feeder.end();
    s->Close();
  }
  if (!c || !acceptQueueHasRoom()) return;  // the peer retransmits

  feeder.end();  // no other session's lock is held while this one is made
  auto sess = newUDPSession(c->conv, dataShards, parityShards, this, conn, false, addr, block);
  feeder.feed(sess, data);
  {
    std::unique_lock lock(sessionLock);
    sessions[key] = sess;
  }
  {
    std::lock_guard lock(acceptMu);
    chAccepts.push_back(std::move(sess));
  }
  acceptCond.notify_one();
}

bool Listener::acceptQueueHasRoom() {
  std::lock_guard lock(acceptMu);
  return chAccepts.size() < acceptBacklog;
}

std::pair<std::shared_ptr<UDPSession>, Error> Listener::AcceptKCP() {
  const Clock::rep deadline = rd.load(std::memory_order_acquire);
  std::unique_lock lock(acceptMu);
  for (;;) {
    if (die) return {nullptr, Raise(ErrClosedPipe())};
    if (readFailed) return {nullptr, socketReadError};
    if (!chAccepts.empty()) {
      auto s = std::move(chAccepts.front());
      chAccepts.pop_front();
      return {std::move(s), {}};
    }
    if (deadline == 0) {
      acceptCond.wait(lock);
      continue;
    }
    const Deadline until{Clock::duration(deadline)};
    if (Clock::now() >= until) return {nullptr, Raise(ErrTimeout())};
    acceptCond.wait_until(lock, until);
  }
}

Error Listener::SetDeadline(Deadline t) { return SetReadDeadline(t); }

Error Listener::SetReadDeadline(Deadline t) {
  rd.store(t.time_since_epoch().count(), std::memory_order_release);
  return {};
}

Error Listener::SetWriteDeadline(Deadline) { return Raise(ErrInvalidOperation()); }

Error Listener::SetReadBuffer(int bytes) { return conn->SetReadBuffer(bytes); }

Error Listener::SetWriteBuffer(int bytes) { return conn->SetWriteBuffer(bytes); }

Error Listener::SetDSCP(int dscp) {
  // The traffic class takes the value as given, as the sessions do.
  const bool tos = !conn->SetTOS(dscp << 2);
  const bool tclass = !conn->SetTrafficClass(dscp);
  if (tos || tclass) return {};
  return Raise(ErrInvalidOperation());
}

Error Listener::Close() {
  {
    std::lock_guard lock(acceptMu);
    if (die) return Raise(ErrClosedPipe());
    die = true;
  }
  acceptCond.notify_all();
  if (ownConn) return conn->Close();
  return {};
}

bool Listener::closeSession(const UdpAddr& remote) {
  std::unique_lock lock(sessionLock);
  return sessions.erase(remote.String()) > 0;
}

void Listener::notifyReadError(Error err) {
  {
    std::lock_guard lock(acceptMu);
    if (readFailed) return;
    readFailed = true;
    socketReadError = err;
  }
  acceptCond.notify_all();
  // The sessions are told outside the lock: their read hooks may close them,
  // which takes the lock for writing.
  std::vector<std::shared_ptr<UDPSession>> all;
  {
    std::shared_lock lock(sessionLock);
    all.reserve(sessions.size());
    for (auto& [key, s] : sessions) all.push_back(s);
  }
  for (auto& s : all) s->notifyReadError(err);
}

std::size_t Listener::SessionCount() const {
  std::shared_lock lock(sessionLock);
  return sessions.size();
}

}  // namespace ombrix::kcp
