// The TCP and raw UDP baselines, on plain blocking POSIX sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "endpoints.h"
#include "impaired_link.h"

namespace ombrix::transport_bench {
namespace {

// errno is read when the message is built, so this must follow the failing call before anything
// else can change errno.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// inet_pton returns 1 only for dotted IPv4 text, so a host name or an IPv6 address throws here.
sockaddr_in AddrOf(const std::string& ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: " + ip);
  }
  return sin;
}

// A socket of the given type opened in namespace ns; bound to ip:0 when ip is
// not empty. Returns the descriptor and the bound port.
std::pair<int, std::uint16_t> OpenSocket(int ns, int type, const std::string& ip) {
  // The lambda fills these through its captures; when ip is empty no bind happens and port stays
  // 0.
  int fd = -1;
  std::uint16_t port = 0;
  InNetns(ns, [&] {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) Fail("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only datagram sockets get kSocketBuffer, since a UDP datagram that finds the receive buffer
    // full is dropped.
    if (type == SOCK_DGRAM) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    if (ip.empty()) return;
    auto sin = AddrOf(ip, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) Fail("bind " + ip);
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads the chosen one
    // back.
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
  });
  return {fd, port};
}

// Turns off Nagle's algorithm so small messages leave at once instead of waiting to be coalesced,
// which would distort latency.
void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads exactly b.size() bytes; false at end of stream or on an error.
bool ReadFull(int fd, std::span<std::uint8_t> b) {
  std::size_t got = 0;
  while (got < b.size()) {
    auto n = ::read(fd, b.data() + got, b.size() - got);
    // A return of 0 means the peer closed the stream, so a message cut short at the end of the
    // stream also gives false.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, ByteView b) {
  std::size_t put = 0;
  while (put < b.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE
    // and ending the process.
    auto n = ::send(fd, b.data() + put, b.size() - put, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    put += static_cast<std::size_t>(n);
  }
  return true;
}

bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  // Timeout and poll errors give false; a count above zero can also come from an error or hang-up
  // flag, so the following read may still fail.
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

class TcpServer final : public Server {
 public:
  explicit TcpServer(const Setup& s) : setup_(s) {
    std::tie(listen_, port_) = OpenSocket(s.where.server_ns, SOCK_STREAM, s.where.server_ip);
    // Serve accepts exactly one connection, so only one client per server is ever served.
    if (::listen(listen_, 4) != 0) Fail("listen");
    thread_ = std::thread([this] { Serve(); });
  }
  ~TcpServer() override {
    // Shutting down both sockets wakes a thread blocked in accept or read, so the join cannot
    // hang; the descriptors are closed only after the join.
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);  // wakes accept
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (int c = conn_.load(); c >= 0) ::close(c);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Serve() {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    SetNoDelay(c);
    conn_.store(c);
    // conn_ is stored before this check so a destructor running meanwhile either sees the
    // connection and shuts it down or sets the flag seen here.
    if (stopping_) return;
    std::vector<std::uint8_t> msg(setup_.msg_size);
    // Messages are framed only by their fixed size: each read collects exactly msg_size bytes.
    while (ReadFull(c, msg)) {
      Count(msg.size());
      if (setup_.role == ServerRole::kEcho && !WriteFull(c, msg)) return;
    }
  }

  const Setup setup_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class TcpClient final : public Client {
 public:
  TcpClient(const Setup& s, std::uint16_t port) : size_(s.msg_size) {
    fd_ = OpenSocket(s.where.client_ns, SOCK_STREAM, "").first;
    auto sin = AddrOf(s.where.server_ip, port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      ::close(fd_);
      Fail("connect");
    }
    SetNoDelay(fd_);
  }
  ~TcpClient() override { ::close(fd_); }
  void Send(ByteView msg) override {
    if (!WriteFull(fd_, msg)) Fail("tcp send");
  }
  std::size_t Recv(std::span<std::uint8_t> buf, std::chrono::milliseconds wait) override {
    if (!Readable(fd_, wait)) return 0;
    // Once poll reports data, this blocks until a whole message of size_ bytes has arrived,
    // ignoring buf's own size.
    if (!ReadFull(fd_, buf.first(size_))) Fail("tcp recv");
    return size_;
  }

 private:
  const std::size_t size_;
  int fd_ = -1;
};

class UdpServer final : public Server {
 public:
  explicit UdpServer(const Setup& s) : role_(s.role) {
    std::tie(fd_, port_) = OpenSocket(s.where.server_ns, SOCK_DGRAM, s.where.server_ip);
    thread_ = std::thread([this] { Serve(); });
  }
  ~UdpServer() override {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Serve() {
    std::vector<std::uint8_t> buf(65536);
    while (!stopping_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // MSG_DONTWAIT keeps the loop from blocking, so stopping_ is checked at least every 20 ms
      // and the destructor needs no shutdown call.
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                          reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {  // drained: sleep until more comes, looking at stopping_ now and then
        Readable(fd_, std::chrono::milliseconds(20));
        continue;
      }
      Count(static_cast<std::size_t>(n));
      if (role_ == ServerRole::kEcho) {
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  const ServerRole role_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class UdpClient final : public Client {
 public:
  UdpClient(const Setup& s, std::uint16_t port) {
    fd_ = OpenSocket(s.where.client_ns, SOCK_DGRAM, "").first;
    auto sin = AddrOf(s.where.server_ip, port);
    // Connecting a datagram socket fixes its peer, so Send and Recv need no address and datagrams
    // from other addresses are not delivered to it.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      ::close(fd_);
      Fail("connect");
    }
  }
  ~UdpClient() override { ::close(fd_); }
  // No reliability and no flow control: a datagram the receiver has no room
  // for is lost.
  void Send(ByteView msg) override { ::send(fd_, msg.data(), msg.size(), 0); }
  std::size_t Recv(std::span<std::uint8_t> buf, std::chrono::milliseconds wait) override {
    if (!Readable(fd_, wait)) return 0;
    auto n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    // An error or an empty datagram returns 0, the same value as a timeout.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace

Endpoints MakeTcp(const Setup& setup) {
  // The server is built first so its bound port is known and its listen socket exists before the
  // client connects.
  auto server = std::make_unique<TcpServer>(setup);
  auto client = std::make_unique<TcpClient>(setup, server->Port());
  return {std::move(server), std::move(client)};
}

Endpoints MakeUdp(const Setup& setup) {
  auto server = std::make_unique<UdpServer>(setup);
  auto client = std::make_unique<UdpClient>(setup, server->Port());
  return {std::move(server), std::move(client)};
}

}  // namespace ombrix::transport_bench
