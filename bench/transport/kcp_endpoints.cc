// KCP through the transport's public API: DialWithOptions on the client,
// ListenWithOptions and AcceptKCP on the server, both sessions tuned alike.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "endpoints.h"
#include "impaired_link.h"
#include "measure.h"
#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/listener.h"
#include "ombrix/kcp/session.h"

namespace ombrix::transport_bench {
namespace {

using kcp::UDPSession;

constexpr int kDataShards = 10;
constexpr int kParityShards = 3;

void Tune(UDPSession& s, const KcpTuning& t) {
  s.SetNoDelay(1, 10, 2, 1);
  s.SetWindowSize(t.window, t.window);
  s.SetACKNoDelay(t.ack_nodelay);
  s.SetDUP(t.dup);
}

[[noreturn]] void Fail(const char* what, const Error& err) {
  throw std::runtime_error(std::string(what) + ": " + err.Message());
}

// Serves its one session the way the transport serves many: without a thread
// of its own. The session's readiness hook drains it on the listener's receive
// thread (and answers from there), as ENet's service loop does on its one
// thread. The hook goes through a gate so that it never reaches a destroyed
// server, whichever thread it runs on.
class KcpServer final : public Server {
 public:
  explicit KcpServer(const Setup& s) : role_(s.role), tuning_(s.kcp) {
    InNetns(s.where.server_ns, [&] {
      auto [l, err] =
          kcp::ListenWithOptions(s.where.server_ip + ":0", nullptr, kDataShards, kParityShards);
      if (err) Fail("listen", err);
      listener_ = std::move(l);
    });
    listener_->SetReadBuffer(kSocketBuffer);
    listener_->SetWriteBuffer(kSocketBuffer);
    gate_->server = this;
    accept_ = std::thread([this] { Accept(); });
  }
  ~KcpServer() override {
    {
      std::lock_guard lock(gate_->mu);  // waits for a hook that is running
      gate_->server = nullptr;
    }
    listener_->Close();  // wakes AcceptKCP
    accept_.join();
    if (session_) session_->Close();
  }
  std::uint16_t Port() const { return listener_->Addr().Port(); }

 private:
  struct Gate {
    std::mutex mu;
    KcpServer* server = nullptr;
  };

  void Accept() {
    auto [sess, err] = listener_->AcceptKCP();
    if (err) return;
    Tune(*sess, tuning_);
    sess->SetReadDeadline(Clock::now());  // from now on Read never waits
    session_ = sess;
    auto hook = [gate = gate_, s = sess.get()] {
      std::lock_guard lock(gate->mu);
      if (gate->server != nullptr) gate->server->Drain(*s);
    };
    sess->SetReadReadyCallback(hook);
    hook();  // what arrived before the hook was set
  }

  // Takes every message that is ready; called under the gate's lock.
  void Drain(UDPSession& s) {
    for (;;) {
      auto [n, err] = s.Read(buf_);
      if (err) return;
      Count(static_cast<std::size_t>(n));
      if (role_ == ServerRole::kEcho) s.Write(ByteView(buf_.data(), static_cast<std::size_t>(n)));
    }
  }

  const ServerRole role_;
  const KcpTuning tuning_;
  std::shared_ptr<kcp::Listener> listener_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(4096);
  std::shared_ptr<UDPSession> session_;  // written by Accept, read after it ended
  std::thread accept_;
};

// The client's session. Replies are taken either by a blocking Read on the
// thread that calls Recv (kBlockingRead) or by the readiness hook on the
// session's receive thread (kReadHook), which queues them for Recv.
class KcpClient final : public Client {
 public:
  KcpClient(const Setup& s, std::uint16_t port, KcpClientRead how) {
    InNetns(s.where.client_ns, [&] {
      auto [sess, err] = kcp::DialWithOptions(s.where.server_ip + ":" + std::to_string(port),
                                              nullptr, kDataShards, kParityShards);
      if (err) Fail("dial", err);
      sess_ = std::move(sess);
    });
    Tune(*sess_, s.kcp);
    sess_->SetReadBuffer(kSocketBuffer);
    sess_->SetWriteBuffer(kSocketBuffer);
    if (how == KcpClientRead::kReadHook) {
      inbox_ = std::make_shared<Inbox>();
      sess_->SetReadDeadline(Clock::now());  // from now on Read never waits
      // The inbox is shared so that a last call during Close never outlives it.
      sess_->SetReadReadyCallback([inbox = inbox_, s = sess_.get()] { inbox->Drain(*s); });
    }
  }
  ~KcpClient() override { sess_->Close(); }

  void Send(ByteView msg) override {
    if (auto err = sess_->Write(msg).second) Fail("write", err);
  }
  void SendBurst(ByteView msg, std::size_t count) override {
    burst_.assign(count, msg);
    if (auto err = sess_->WriteBuffers(burst_).second) Fail("write", err);
  }
  std::size_t Recv(std::span<std::uint8_t> buf, std::chrono::milliseconds wait) override {
    if (inbox_) return inbox_->Take(buf, Clock::now() + wait);
    sess_->SetReadDeadline(Clock::now() + wait);
    auto [n, err] = sess_->Read(buf);
    if (err.Is(kcp::ErrTimeout())) return 0;
    if (err) Fail("read", err);
    return static_cast<std::size_t>(n);
  }

 private:
  // Messages the hook took, waiting for Recv. Recv sleeps on a futex, the
  // same kind of kernel wake-up the TCP and ENet clients get from poll on
  // their sockets, with no spinning; the hook makes the wake-up call only
  // when Recv is asleep (or about to be).
  class Inbox {
   public:
    // Takes every message that is ready. Runs on the session's receive
    // thread, and once more on the thread that closes the session, possibly
    // at the same time: drain_mu_ keeps the two apart (uncontended otherwise).
    void Drain(UDPSession& s) {
      std::lock_guard drain(drain_mu_);
      for (;;) {
        auto [n, err] = s.Read(buf_);
        if (err) {
          if (!err.Is(kcp::ErrTimeout())) Put({}, std::move(err));
          return;
        }
        Put(Bytes(buf_.begin(), buf_.begin() + n), {});
      }
    }

    // Waits until `deadline` for one message into buf; 0 when none came.
    std::size_t Take(std::span<std::uint8_t> buf, Clock::time_point deadline) {
      for (;;) {
        const std::uint32_t seen = seq_.load();
        {
          std::lock_guard lock(mu_);
          if (!msgs_.empty()) {
            Bytes m = std::move(msgs_.front());
            msgs_.pop_front();
            const std::size_t n = std::min(m.size(), buf.size());
            std::copy_n(m.begin(), n, buf.begin());
            return n;
          }
          if (err_) Fail("read", err_);
        }
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return 0;
        sleeping_.store(true);
        if (seq_.load() == seen) Sleep(seen, left);
        sleeping_.store(false);
      }
    }

   private:
    void Put(Bytes msg, Error err) {
      {
        std::lock_guard lock(mu_);
        if (err) {
          err_ = std::move(err);
        } else {
          msgs_.push_back(std::move(msg));
        }
      }
      // Sequentially consistent with Take's sleeping_/seq_ pair: either Take
      // sees the new number and does not sleep, or this sees it asleep.
      seq_.fetch_add(1);
      if (sleeping_.load()) {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&seq_), FUTEX_WAKE_PRIVATE, 1,
                nullptr, nullptr, 0);
      }
    }

    // Sleeps while seq_ still holds `seen`, at most `left`; wakes early on
    // signals and spurious wake-ups, which Take's loop absorbs.
    void Sleep(std::uint32_t seen, Clock::duration left) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&seq_), FUTEX_WAIT_PRIVATE, seen, &ts,
              nullptr, 0);
    }

    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    std::atomic<std::uint32_t> seq_{0};  // bumped on every Put; the futex word
    std::atomic<bool> sleeping_{false};
    std::mutex mu_;
    std::deque<Bytes> msgs_;  // guarded by mu_
    Error err_;               // guarded by mu_; the session's read error
    std::mutex drain_mu_;
    std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(4096);  // guarded by drain_mu_
  };

  std::shared_ptr<UDPSession> sess_;
  std::vector<ByteView> burst_;
  std::shared_ptr<Inbox> inbox_;  // set with kReadHook
};

}  // namespace

Endpoints MakeKcp(const Setup& setup, KcpClientRead how) {
  auto server = std::make_unique<KcpServer>(setup);
  auto client = std::make_unique<KcpClient>(setup, server->Port(), how);
  return {std::move(server), std::move(client)};
}

std::vector<double> KcpEchoInHook(const Setup& setup, int warmup, int rounds,
                                  std::chrono::milliseconds limit) {
  KcpServer server(setup);
  auto [sess, err] = kcp::DialWithOptions(
      setup.where.server_ip + ":" + std::to_string(server.Port()), nullptr, kDataShards,
      kParityShards);
  if (err) Fail("dial", err);
  Tune(*sess, setup.kcp);
  sess->SetReadBuffer(kSocketBuffer);
  sess->SetWriteBuffer(kSocketBuffer);
  sess->SetReadDeadline(Clock::now());  // from now on Read never waits

  // Shared with the hook, which may run once more on the closing thread.
  struct Loop {
    std::mutex mu;
    std::condition_variable done_cond;
    bool done = false;
    int replies = 0;
    Clock::time_point sent, give_up;
    std::vector<std::uint8_t> msg, buf = std::vector<std::uint8_t>(4096);
    std::vector<double> rtt;
  };
  auto loop = std::make_shared<Loop>();
  loop->msg.assign(setup.msg_size, 0x5a);
  loop->rtt.reserve(static_cast<std::size_t>(rounds));
  const int total = warmup + rounds;
  sess->SetReadReadyCallback([loop, s = sess.get(), warmup, total] {
    std::lock_guard lock(loop->mu);
    for (;;) {
      auto [n, rerr] = s->Read(loop->buf);
      if (rerr) break;
      const auto now = Clock::now();
      if (loop->done) continue;
      if (++loop->replies > warmup) loop->rtt.push_back(Micros(now - loop->sent));
      if (loop->replies < total && now < loop->give_up) {
        loop->sent = Clock::now();
        s->Write(loop->msg);
      } else {
        loop->done = true;
        loop->done_cond.notify_all();
      }
    }
  });
  {
    std::unique_lock lock(loop->mu);
    loop->give_up = Clock::now() + limit;
    loop->sent = Clock::now();
    sess->Write(loop->msg);
    loop->done_cond.wait_for(lock, limit + std::chrono::seconds(2), [&] { return loop->done; });
  }
  sess->Close();
  std::lock_guard lock(loop->mu);
  return std::move(loop->rtt);
}

}  // namespace ombrix::transport_bench
