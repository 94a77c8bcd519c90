// The relay between plain UDP sockets on loopback: forwarding both ways,
// deterministic and random drops, delay, duplication, reordering, and the
// refusal of anything but loopback.
#include "netem/udp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ombrix::netem {
namespace {

using namespace std::chrono_literals;

// A UDP socket bound to 127.0.0.1 on an ephemeral port.
class Peer {
 public:
  // Binding to port 0 lets the kernel choose the port, which getsockname then reads back into
  // port_.
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A 4 MiB receive buffer lets bursts such as 400 datagrams queue up unread, so that kernel
    // drops are not mistaken for relay drops.
    int size = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  void SendTo(std::uint16_t port, const std::string& text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(text.size()));
  }
  // Replies to whoever sent the last datagram.
  void Reply(const std::string& text) {
    // Sends to the address stored by the last Recv, which for a server behind the relay is the
    // relay itself, so the reply passes back through it.
    ASSERT_EQ(sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&last_), last_len_),
                     static_cast<ssize_t>(text.size()));
  }

  // The next datagram, or nothing within the wait (a failure guard only).
  std::optional<std::string> Recv(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd_, POLLIN, 0};
    // The poll timeout is in milliseconds; a timeout or a poll error gives nullopt, and the wait
    // only stops a test from hanging.
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[2048];
    // recvfrom overwrites the length with the sender's actual address size, so it is reset to the
    // full capacity before each call.
    last_len_ = sizeof last_;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&last_), &last_len_);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_storage last_{};
  socklen_t last_len_ = sizeof last_;
};

// Waits until pred holds (guarded by a generous limit).
template <class Pred>
bool WaitFor(Pred pred) {
  // Checks every millisecond and gives up after 10 s, returning false so that callers can assert
  // on it.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(UdpRelay, ForwardsBothWaysAndCounts) {
  Peer server, client;
  UdpRelay relay(server.Address());
  EXPECT_EQ(relay.Address(), "127.0.0.1:" + std::to_string(relay.Port()));

  client.SendTo(relay.Port(), "ping");
  ASSERT_EQ(server.Recv(), "ping");
  server.Reply("pong");
  ASSERT_EQ(client.Recv(), "pong");

  // The counters rise just after the send that the peer may already have seen.
  ASSERT_TRUE(WaitFor([&] { return relay.Stats(Direction::kToClient).forwarded == 1; }));
  RelayStats up = relay.Stats(Direction::kToServer), down = relay.Stats(Direction::kToClient);
  EXPECT_EQ(up.received, 1u);
  EXPECT_EQ(up.forwarded, 1u);
  EXPECT_EQ(down.received, 1u);
  EXPECT_EQ(down.forwarded, 1u);
  EXPECT_EQ(up.dropped + down.dropped, 0u);
}

TEST(UdpRelay, DropsChosenDatagramsInEachDirection) {
  struct Case {
    Direction dir;
    std::vector<int> expect;
  };
  // DropOrdinals({3, 5}) drops the third and fifth datagram in the impaired direction, so both
  // directions expect {1, 2, 4, 6}.
  for (const Case& c : {Case{Direction::kToServer, {1, 2, 4, 6}}, Case{Direction::kToClient, {1, 2, 4, 6}}}) {
    Peer server, client;
    UdpRelay relay(server.Address());
    relay.Impair(c.dir, {.drop_if = DropOrdinals({3, 5})});
    // One exchange first so that the relay knows the client.
    client.SendTo(relay.Port(), "hello");
    ASSERT_EQ(server.Recv(), "hello");
    Peer& from = c.dir == Direction::kToServer ? client : server;
    Peer& to = c.dir == Direction::kToServer ? server : client;
    // Upwards "hello" was datagram 1, so the loop sends 2..6; downwards nothing has been sent yet,
    // so replies 1..6 are sent.
    int first = c.dir == Direction::kToServer ? 2 : 1;  // "hello" was number 1 upwards
    for (int i = first; i <= 6; ++i) {
      if (c.dir == Direction::kToServer) {
        from.SendTo(relay.Port(), std::to_string(i));
      } else {
        from.Reply(std::to_string(i));
      }
    }
    std::vector<int> got;
    // The upward "hello" was already read above and counts as number 1.
    if (c.dir == Direction::kToServer) got.push_back(1);
    // Waiting until all six are received in that direction makes the drop count final before it is
    // checked.
    ASSERT_TRUE(WaitFor([&] { return relay.Stats(c.dir).received == 6; }));
    while (got.size() < c.expect.size()) {
      auto d = to.Recv();
      ASSERT_TRUE(d.has_value());
      if (*d != "hello") got.push_back(std::stoi(*d));
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(relay.Stats(c.dir).dropped, 2u);
    // The forwarded counter rises just after each send, so it is polled rather than read at once.
    EXPECT_TRUE(WaitFor([&] { return relay.Stats(c.dir).forwarded == 4; }));
  }
}

// The numbers of the datagrams that got through a relay with 30% loss.
std::vector<int> Survivors(std::uint64_t seed, RelayStats& stats) {
  Peer server, client;
  // The seed fixes which datagrams the 30% loss picks, so equal seeds give equal survivors.
  UdpRelay relay(server.Address(), seed);
  relay.Impair(Direction::kToServer, {.loss = 0.3});
  constexpr int kCount = 400;
  for (int i = 0; i < kCount; ++i) client.SendTo(relay.Port(), std::to_string(i));
  // All 400 must be received before the stats are taken, so forwarded is final and exactly that
  // many datagrams are read.
  EXPECT_TRUE(WaitFor([&] { return relay.Stats(Direction::kToServer).received == kCount; }));
  stats = relay.Stats(Direction::kToServer);
  std::vector<int> got;
  for (std::uint64_t i = 0; i < stats.forwarded; ++i) {
    auto d = server.Recv();
    if (!d) break;
    got.push_back(std::stoi(*d));
  }
  return got;
}

TEST(UdpRelay, RandomLossIsSeededAndRoughlyAsAsked) {
  RelayStats a{}, b{}, c{};
  std::vector<int> first = Survivors(42, a);
  std::vector<int> again = Survivors(42, b);
  std::vector<int> other = Survivors(43, c);
  // With 400 datagrams and 30% loss, 120 drops are expected; the bounds 60 and 180 allow for
  // chance.
  EXPECT_EQ(a.forwarded + a.dropped, 400u);
  EXPECT_EQ(first.size(), a.forwarded);
  EXPECT_GT(a.dropped, 60u);   // 120 expected
  EXPECT_LT(a.dropped, 180u);
  // Equal seeds must give identical survivor lists, while seed 43 must differ from seed 42.
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
}

TEST(UdpRelay, DelayHoldsDatagramsAtLeastThatLong) {
  Peer server, client;
  UdpRelay relay(server.Address());
  // Only the 50 ms floor is asserted, so jitter is expected never to bring a datagram in below the
  // delay.
  relay.Impair(Direction::kToServer, {.delay = 50ms, .jitter = 20ms});
  auto start = std::chrono::steady_clock::now();
  client.SendTo(relay.Port(), "late");
  ASSERT_EQ(server.Recv(), "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(UdpRelay, DuplicatesEveryDatagramWhenAskedTo) {
  Peer server, client;
  UdpRelay relay(server.Address());
  // With probability 1.0 each datagram is forwarded twice and the copies arrive side by side: 5
  // sent, 10 forwarded, 5 duplicated.
  relay.Impair(Direction::kToServer, {.duplicate = 1.0});
  for (int i = 0; i < 5; ++i) client.SendTo(relay.Port(), std::to_string(i));
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) {
    auto d = server.Recv();
    ASSERT_TRUE(d.has_value());
    got.push_back(*d);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0", "0", "1", "1", "2", "2", "3", "3", "4", "4"}));
  EXPECT_TRUE(WaitFor([&] { return relay.Stats(Direction::kToServer).forwarded == 10; }));
  EXPECT_EQ(relay.Stats(Direction::kToServer).duplicated, 5u);
}

TEST(UdpRelay, ReorderLetsLaterDatagramsOvertake) {
  Peer server, client;
  // A fixed seed makes the reordering the same on each run.
  UdpRelay relay(server.Address(), 9);
  relay.Impair(Direction::kToServer, {.reorder = 0.3, .reorder_gap = 30ms});
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) client.SendTo(relay.Port(), std::to_string(i));
  std::vector<int> got;
  for (int i = 0; i < kCount; ++i) {
    auto d = server.Recv();
    ASSERT_TRUE(d.has_value());
    got.push_back(std::stoi(*d));
  }
  std::vector<int> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  // Sorted values equal to their indexes show that the received list is a permutation of 0..99.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(sorted[i], i);  // nothing lost or doubled
  EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
  EXPECT_GT(relay.Stats(Direction::kToServer).reordered, 0u);
}

// The relay keeps one client address, the latest sender's, so the server's reply goes to second
// only.
TEST(UdpRelay, RepliesGoToTheClientThatSentLast) {
  Peer server, first, second;
  UdpRelay relay(server.Address());
  first.SendTo(relay.Port(), "one");
  ASSERT_EQ(server.Recv(), "one");
  second.SendTo(relay.Port(), "two");
  ASSERT_EQ(server.Recv(), "two");
  server.Reply("back");
  ASSERT_EQ(second.Recv(), "back");
  // A short wait suffices here, since a datagram for first would already be on its way.
  EXPECT_FALSE(first.Recv(50ms).has_value());
}

TEST(UdpRelay, StopDiscardsDelayedDatagramsAndIsIdempotent) {
  Peer server, client;
  auto relay = std::make_unique<UdpRelay>(server.Address());
  // A 10 s delay keeps the datagram held in the relay until Stop.
  relay->Impair(Direction::kToServer, {.delay = 10s});
  client.SendTo(relay->Port(), "never");
  ASSERT_TRUE(WaitFor([&] { return relay->Stats(Direction::kToServer).received == 1; }));
  relay->Stop();
  // A second Stop must be harmless.
  relay->Stop();
  EXPECT_EQ(relay->Stats(Direction::kToServer).forwarded, 0u);
  relay.reset();
  // After destruction the held datagram must never reach the server.
  EXPECT_FALSE(server.Recv(50ms).has_value());
}

TEST(UdpRelay, RefusesAnythingButLoopback) {
  // Rejected: private, public and IPv6 non-loopback addresses, a host name, a missing port and
  // garbage.
  for (const char* bad : {"10.0.0.1:80", "192.168.1.1:9", "8.8.8.8:53", "[2001:db8::1]:80", "localhost:80",
                          "127.0.0.1", "nonsense"}) {
    EXPECT_THROW(UdpRelay relay(bad), std::invalid_argument) << bad;
  }
  EXPECT_NO_THROW(UdpRelay relay("127.0.0.2:9"));
}

TEST(UdpRelay, ServesAnIpv6LoopbackServer) {
  // Peer is IPv4-only, so the IPv6 server socket is built by hand; the test is skipped where IPv6
  // loopback cannot be bound.
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  UdpRelay relay("[::1]:" + std::to_string(ntohs(a.sin6_port)));
  Peer client;
  // The client reaches the relay over IPv4, and the relay forwards to the IPv6 server.
  client.SendTo(relay.Port(), "six");
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  char buf[16];
  ASSERT_EQ(recv(fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "six");
  close(fd);
}

}  // namespace
}  // namespace ombrix::netem
