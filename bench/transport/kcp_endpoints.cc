// KCP through the transport's public API: DialWithOptions on the client,
// ListenWithOptions and AcceptKCP on the server, both sessions tuned alike.
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "endpoints.h"
#include "impaired_link.h"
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

class KcpClient final : public Client {
 public:
  KcpClient(const Setup& s, std::uint16_t port) {
    InNetns(s.where.client_ns, [&] {
      auto [sess, err] = kcp::DialWithOptions(s.where.server_ip + ":" + std::to_string(port),
                                              nullptr, kDataShards, kParityShards);
      if (err) Fail("dial", err);
      sess_ = std::move(sess);
    });
    Tune(*sess_, s.kcp);
    sess_->SetReadBuffer(kSocketBuffer);
    sess_->SetWriteBuffer(kSocketBuffer);
  }
  ~KcpClient() override { sess_->Close(); }

  void Send(ByteView msg) override {
    if (auto err = sess_->Write(msg).second) Fail("write", err);
  }
  std::size_t Recv(std::span<std::uint8_t> buf, std::chrono::milliseconds wait) override {
    sess_->SetReadDeadline(Clock::now() + wait);
    auto [n, err] = sess_->Read(buf);
    if (err.Is(kcp::ErrTimeout())) return 0;
    if (err) Fail("read", err);
    return static_cast<std::size_t>(n);
  }

 private:
  std::shared_ptr<UDPSession> sess_;
};

}  // namespace

Endpoints MakeKcp(const Setup& setup) {
  auto server = std::make_unique<KcpServer>(setup);
  auto client = std::make_unique<KcpClient>(setup, server->Port());
  return {std::move(server), std::move(client)};
}

}  // namespace ombrix::transport_bench
