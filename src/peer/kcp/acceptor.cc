#include "ombrix/peer/kcp/acceptor.h"

#include <netinet/in.h>

#include <atomic>
#include <utility>

#include "ombrix/core/event.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/kcp/errors.h"
#include "ombrix/log/log.h"
#include "ombrix/util/address.h"

namespace ombrix::peer::kcp {

namespace transport = ::ombrix::kcp;

namespace {

// Forward error correction of the acceptor's sessions: 10 data, 3 parity.
constexpr int kDataShards = 10;
constexpr int kParityShards = 3;
// Each reader's buffer: larger than any message of a session in message mode.
constexpr std::size_t kReadBufferSize = 4096;

// A read deadline that has always passed: reads return "timeout" at once
// when nothing is readable (a default-made time point would mean no deadline).
const transport::UDPSession::Deadline kNoWait{transport::UDPSession::Clock::duration(1)};

std::uint64_t bigEndian(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::size_t connTrackKeyHash::operator()(const connTrackKey& k) const {
  std::size_t h = std::hash<std::uint64_t>()(k.IPHigh);
  h = h * 1000003u ^ std::hash<std::uint64_t>()(k.IPLow);
  return h * 1000003u ^ std::hash<int>()(k.Port);
}

connTrackKey newConnTrackKey(const transport::UdpAddr& addr) {
  connTrackKey k;
  k.Port = addr.Port();
  if (addr.IsV4()) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(addr.sa());
    k.IPLow = bigEndian(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr), 4);
  } else if (addr.IsV6()) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(addr.sa());
    const auto* b = reinterpret_cast<const std::uint8_t*>(&sin6->sin6_addr);
    k.IPHigh = bigEndian(b, 8);
    k.IPLow = bigEndian(b + 8, 8);
  }
  return k;
}

// One table entry and its drain state.
struct kcpAcceptor::reader {
  explicit reader(std::shared_ptr<kcpSession> s) : ses(std::move(s)) {}

  // Bits of state: queued (on the run queue or being drained by a reader
  // thread) and dirty (a message became readable since the drain began).
  static constexpr int kQueued = 1;
  static constexpr int kDirty = 2;

  const std::shared_ptr<kcpSession> ses;
  std::atomic<int> state{0};
  // Held while an event of this session is delivered, so that they never overlap.
  std::mutex eventMu;
};

struct kcpAcceptor::runQueue {
  // Puts r on the queue unless it is queued or being drained already; marks
  // it dirty either way, so a running drain looks once more.
  void wake(const std::shared_ptr<reader>& r) {
    const int old = r->state.fetch_or(reader::kQueued | reader::kDirty);
    if ((old & reader::kQueued) == 0) push(r);
  }
  void push(std::shared_ptr<reader> r) {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      q.push_back(std::move(r));
    }
    cv.notify_one();
  }
  // The next session to drain; nullptr once stopped.
  std::shared_ptr<reader> pop() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return stopped || !q.empty(); });
    if (stopped) return nullptr;
    auto r = std::move(q.front());
    q.pop_front();
    return r;
  }
  void stop() {
    std::deque<std::shared_ptr<reader>> dropped;
    {
      std::lock_guard lk(mu);
      stopped = true;
      dropped.swap(q);
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<reader>> q;
  bool stopped = false;
};

kcpAcceptor::kcpAcceptor()
    : now_([] { return Clock::now(); }), runq_(std::make_shared<runQueue>()) {
  sesCleanLastTime_ = now_();
}

kcpAcceptor::~kcpAcceptor() {
  runq_->stop();
  if (conn_) conn_->Close();
  if (listener_) listener_->Close();
  stopThreads();
  // Threads that could not join themselves in Stop.
  std::lock_guard lk(threadsMu_);
  if (acceptThread_.joinable()) acceptThread_.detach();
  for (auto& t : readers_) {
    if (t.joinable()) t.detach();
  }
}

Peer& kcpAcceptor::Start() {
  util::Address finalAddr;
  const Error err = util::DetectPort(Address(), [&](const util::Address& a, std::int64_t port) -> Error {
    auto [laddr, rerr] = transport::ResolveUDPAddr(a.HostPortString(port));
    if (rerr) return rerr;
    finalAddr = a;
    auto [l, lerr] = transport::ListenWithOptions(laddr.String(), nullptr, kDataShards, kParityShards);
    listener_ = std::move(l);
    if (lerr) {
      log::Error("#kcp.listen failed({}) {}", Name(), lerr.Text());
      return lerr;
    }
    return {};
  });
  if (err) {
    log::Error("#kcp.listen failed({}) {}", Name(), err.Text());
    return *this;
  }
  conn_ = listener_->GetConn();
  log::Info("#kcp.listen({}) {}", Name(), finalAddr.String(conn_->LocalAddr().Port()));

  // Raised here rather than on the thread, so that IsReady holds from the
  // moment Start returns.
  SetRunning(true);
  std::lock_guard lk(threadsMu_);
  for (int i = 0; i < kReaders; ++i) readers_.emplace_back([this] { readLoop(); });
  acceptThread_ = std::thread([this] { accept(); });
  return *this;
}

void kcpAcceptor::Stop() {
  // The run queue first: closing the socket fails every session's reads, and
  // those failures need not be drained and logged one by one.
  runq_->stop();
  if (conn_) conn_->Close();
  if (listener_) listener_->Close();
  SetRunning(false);
  stopThreads();
}

void kcpAcceptor::stopThreads() {
  runq_->stop();
  std::vector<std::thread> done;
  {
    std::lock_guard lk(threadsMu_);
    const auto self = std::this_thread::get_id();
    // A Stop from a callback runs on one of these threads: that one is left
    // for the destructor.
    if (acceptThread_.joinable() && acceptThread_.get_id() != self) done.push_back(std::move(acceptThread_));
    for (auto& t : readers_) {
      if (t.joinable() && t.get_id() != self) done.push_back(std::move(t));
    }
  }
  for (auto& t : done) t.join();
  std::lock_guard lk(liveMu_);
  live_.clear();
}

int kcpAcceptor::Port() const { return conn_ ? conn_->LocalAddr().Port() : 0; }

void kcpAcceptor::SetSessionTTL(Clock::duration d) {
  std::lock_guard lk(tableMu_);
  sesTimeout_ = d;
}

void kcpAcceptor::SetSessionCleanTimeout(Clock::duration d) {
  std::lock_guard lk(tableMu_);
  sesCleanTimeout_ = d;
}

std::size_t kcpAcceptor::TableSize() const {
  std::lock_guard lk(tableMu_);
  return sesByConnTrack_.size();
}

void kcpAcceptor::accept() {
  for (;;) {
    auto [udpSes, err] = listener_->AcceptKCP();
    if (err) break;
    checkTimeoutSession();
    auto r = getSession(udpSes->RemoteAddr());
    // Only the reader threads read the session, and they must never wait.
    udpSes->SetReadDeadline(kNoWait);
    {
      // Under the event lock, so that no reader drains the new transport
      // before the application has heard of it.
      std::lock_guard ev(r->eventMu);
      r->ses->SetKcpSession(udpSes);
      ProcEvent(std::make_shared<RecvMsgEvent>(r->ses, AnyMsg::Make<SessionAccepted>()));
    }
    hookReadiness(r, udpSes);
  }
  SetRunning(false);
}

std::shared_ptr<kcpAcceptor::reader> kcpAcceptor::getSession(const transport::UdpAddr& addr) {
  const connTrackKey key = newConnTrackKey(addr);
  std::lock_guard lk(tableMu_);
  auto& r = sesByConnTrack_[key];
  if (!r) {
    auto ses = std::make_shared<kcpSession>(this, GetBundle());
    ses->SetKey(std::make_shared<const connTrackKey>(key));
    r = std::make_shared<reader>(std::move(ses));
  }
  r->ses->SetTimeOutTick(now_() + sesTimeout_);
  return r;
}

void kcpAcceptor::checkTimeoutSession() {
  const Clock::time_point now = now_();
  std::lock_guard lk(tableMu_);
  if (now <= sesCleanLastTime_ + sesCleanTimeout_) return;
  std::vector<connTrackKey> expired;
  for (const auto& [key, r] : sesByConnTrack_) {
    if (!(now < r->ses->TimeOutTick())) expired.push_back(key);
  }
  for (const auto& key : expired) sesByConnTrack_.erase(key);
  sesCleanLastTime_ = now;
}

void kcpAcceptor::hookReadiness(const std::shared_ptr<reader>& r,
                                const std::shared_ptr<transport::UDPSession>& udpSes) {
  {
    std::lock_guard lk(liveMu_);
    live_[r.get()] = r;
  }
  // The hook holds the reader weakly: the acceptor keeps it in live_ while
  // its transport works, and a hook that outlives the acceptor does nothing.
  udpSes->SetReadReadyCallback([q = runq_, w = std::weak_ptr<reader>(r)] {
    if (auto rr = w.lock()) q->wake(rr);
  });
  // Messages that arrived before the hook was set (the first datagram
  // usually carries one) are drained now.
  runq_->wake(r);
}

void kcpAcceptor::forget(const std::shared_ptr<reader>& r,
                         const std::shared_ptr<transport::UDPSession>& failed) {
  std::lock_guard lk(liveMu_);
  // A newer transport session may have been accepted for this entry meanwhile.
  if (r->ses->GetKcpSession() == failed) live_.erase(r.get());
}

void kcpAcceptor::readLoop() {
  std::vector<std::uint8_t> buf(kReadBufferSize);
  while (auto r = runq_->pop()) {
    for (;;) {
      r->state.store(reader::kQueued);  // clears dirty: later wake-ups set it again
      if (drain(r, buf)) {
        runq_->push(r);  // more to read: behind the others
        break;
      }
      int expected = reader::kQueued;
      if (r->state.compare_exchange_strong(expected, 0)) break;
      // Woken while draining: look again.
    }
  }
}

bool kcpAcceptor::drain(const std::shared_ptr<reader>& r, std::vector<std::uint8_t>& buf) {
  std::lock_guard ev(r->eventMu);
  for (int i = 0; i < kDrainBudget; ++i) {
    auto udpSes = r->ses->GetKcpSession();
    const Error err = r->ses->Recv(buf);
    if (!err) continue;
    if (!err.Is(transport::ErrTimeout())) forget(r, udpSes);
    return false;
  }
  return true;
}

std::shared_ptr<Peer> NewAcceptor() { return std::make_shared<kcpAcceptor>(); }

}  // namespace ombrix::peer::kcp
