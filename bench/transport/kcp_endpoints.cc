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

void Tune(UDPSession& s) {
  s.SetNoDelay(1, 10, 2, 1);
  s.SetWindowSize(1024, 1024);
}

[[noreturn]] void Fail(const char* what, const Error& err) {
  throw std::runtime_error(std::string(what) + ": " + err.Message());
}

class KcpServer final : public Server {
 public:
  explicit KcpServer(const Setup& s) : role_(s.role) {
    InNetns(s.where.server_ns, [&] {
      auto [l, err] = kcp::ListenWithOptions(s.where.server_ip + ":0", nullptr, kDataShards,
                                             kParityShards);
      if (err) Fail("listen", err);
      listener_ = std::move(l);
    });
    listener_->SetReadBuffer(kSocketBuffer);
    listener_->SetWriteBuffer(kSocketBuffer);
    thread_ = std::thread([this] { Serve(); });
  }
  ~KcpServer() override {
    listener_->Close();  // wakes AcceptKCP
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      if (session_) session_->Close();  // wakes Read and Write
    }
    thread_.join();
  }
  std::uint16_t Port() const { return listener_->Addr().Port(); }

 private:
  void Serve() {
    auto [sess, err] = listener_->AcceptKCP();
    if (err) return;
    Tune(*sess);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return void(sess->Close());
      session_ = sess;
    }
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto [n, rerr] = sess->Read(buf);
      if (rerr) return;
      Count(static_cast<std::size_t>(n));
      if (role_ == ServerRole::kEcho) {
        if (sess->Write(ByteView(buf.data(), static_cast<std::size_t>(n))).second) return;
      }
    }
  }

  const ServerRole role_;
  std::shared_ptr<kcp::Listener> listener_;
  std::mutex mu_;
  bool stopping_ = false;
  std::shared_ptr<UDPSession> session_;
  std::thread thread_;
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
    Tune(*sess_);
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
