// The listener across threads: AcceptKCP woken by a new session arriving on
// the socket, by Close, by a failing socket and by its deadline; sessions
// closed by their users while the listener keeps routing to their sources.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lossy_link.h"
#include "ombrix/kcp/errors.h"
#include "ombrix/kcp/listener.h"

namespace ombrix::kcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<Listener> Listen() {
  auto [l, err] = ListenWithOptions("127.0.0.1:0", nullptr, 10, 3);
  EXPECT_FALSE(err) << err.Text();
  return l;
}

// Runs AcceptKCP on another thread.
std::future<std::pair<std::shared_ptr<UDPSession>, Error>> AcceptAsync(Listener& l) {
  return std::async(std::launch::async, [&l] { return l.AcceptKCP(); });
}

TEST(ListenerConcurrent, AcceptReturnsADialledPeer) {
  auto l = Listen();
  l->SetDeadline(Clock::now() + 20s);  // a guard only
  auto pending = AcceptAsync(*l);
  auto [client, err] = DialWithOptions(l->Addr().String(), nullptr, 10, 3);
  ASSERT_FALSE(err) << err.Text();
  const std::string text = "first words";
  ASSERT_EQ(client->Write(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).first,
            static_cast<int>(text.size()));

  auto [server, aerr] = pending.get();
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(server->GetConv(), client->GetConv());
  EXPECT_EQ(server->RemoteAddr().Port(), client->LocalAddr().Port());
  EXPECT_TRUE(server->SetDSCP(46).Is(ErrInvalidOperation()));  // the socket is the listener's

  server->SetReadDeadline(Clock::now() + 20s);
  std::uint8_t buf[64];
  auto [n, rerr] = server->Read(buf);
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_EQ(std::string(buf, buf + n), text);

  // And back.
  ASSERT_EQ(server->Write(ByteView(buf, n)).first, n);
  client->SetReadDeadline(Clock::now() + 20s);
  auto [m, cerr] = client->Read(buf);
  ASSERT_FALSE(cerr) << cerr.Text();
  EXPECT_EQ(std::string(buf, buf + m), text);

  client->Close();
  server->Close();
  EXPECT_EQ(l->SessionCount(), 0u);
  l->Close();
}

TEST(ListenerConcurrent, CloseWakesAWaitingAccept) {
  auto l = Listen();
  auto pending = AcceptAsync(*l);
  EXPECT_FALSE(l->Close());
  auto [s, err] = pending.get();
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Text(), "io: read/write on closed pipe");
}

TEST(ListenerConcurrent, AFailingSocketWakesAWaitingAccept) {
  auto [sock, berr] = UdpSocket::Bind(ResolveUDPAddr("127.0.0.1:0").first);
  ASSERT_FALSE(berr) << berr.Text();
  auto [l, err] = serveConn(nullptr, 10, 3, sock, /*ownConn=*/false);
  ASSERT_FALSE(err);
  // Closing a listener that does not own its socket leaves the socket open.
  auto pending = AcceptAsync(*l);
  EXPECT_FALSE(l->Close());
  EXPECT_FALSE(sock->Closed());
  EXPECT_TRUE(pending.get().second.Is(ErrClosedPipe()));

  auto [l2, err2] = serveConn(nullptr, 10, 3, sock, false);
  ASSERT_FALSE(err2);
  auto waiting = AcceptAsync(*l2);
  sock->Close();  // the monitor's read fails
  auto [s, aerr] = waiting.get();
  EXPECT_EQ(s, nullptr);
  ASSERT_TRUE(aerr);
  EXPECT_FALSE(aerr.Is(ErrClosedPipe()));
  EXPECT_FALSE(aerr.Is(ErrTimeout()));
  // Later calls see the same error.
  EXPECT_EQ(l2->AcceptKCP().second.Text(), aerr.Text());
}

TEST(ListenerConcurrent, DestroyingAListenerClosesItsSessionsButNotABorrowedSocket) {
  auto [sock, berr] = UdpSocket::Bind(ResolveUDPAddr("127.0.0.1:0").first);
  ASSERT_FALSE(berr) << berr.Text();
  auto [l, err] = serveConn(nullptr, 10, 3, sock, /*ownConn=*/false);
  ASSERT_FALSE(err);
  auto [client, derr] = DialWithOptions(l->Addr().String(), nullptr, 10, 3);
  ASSERT_FALSE(derr);
  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_EQ(client->Write(hello).first, 2);
  l->SetDeadline(Clock::now() + 20s);
  auto [server, aerr] = l->AcceptKCP();
  ASSERT_FALSE(aerr) << aerr.Text();

  l.reset();  // the receive thread ends although nobody closes the socket
  EXPECT_FALSE(sock->Closed());
  server->SetReadDeadline(Clock::now() + 20s);
  std::uint8_t buf[16];
  EXPECT_EQ(server->Read(buf).first, 2);  // what had arrived is still there
  EXPECT_TRUE(server->Read(buf).second.Is(ErrClosedPipe()));
  EXPECT_TRUE(server->Close().Is(ErrClosedPipe()));
  client->Close();
  sock->Close();
}

TEST(ListenerConcurrent, AWaitingAcceptTimesOutAtItsDeadline) {
  auto l = Listen();
  l->SetReadDeadline(Clock::now() + 30ms);
  auto [s, err] = l->AcceptKCP();
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(err.Is(ErrTimeout()));
  l->Close();
}

TEST(ListenerConcurrent, UsersCloseSessionsWhileTheListenerRoutes) {
  auto l = Listen();
  constexpr int kSources = 16;
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kSources; ++i) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl((127u << 24) | (77u << 16) | 2u);
        a.sin_port = htons(static_cast<std::uint16_t>(2000 + i));
        // Each source alternates between two conversations, so that some
        // datagrams (sn 0) replace its session while a user may be closing it.
        Bytes d = testing::Datagram({testing::RawSeg{.conv = static_cast<std::uint32_t>(i + 100 * (round / 3 % 2)),
                                                     .sn = static_cast<std::uint32_t>(round % 3),
                                                     .payload = Bytes(8, 1)}});
        l->packetInput(d, UdpAddr::From(reinterpret_cast<const sockaddr*>(&a), sizeof a));
      }
    }
    done = true;
  });
  int closed = 0;
  l->SetReadDeadline(Clock::now() - 1ms);
  while (!done.load() || l->SessionCount() > 0) {
    auto [s, err] = l->AcceptKCP();
    if (s) {
      s->Close();
      ++closed;
    } else if (done.load()) {
      break;
    } else {
      std::this_thread::yield();
    }
  }
  feeder.join();
  while (auto s = l->AcceptKCP().first) s->Close();
  EXPECT_GT(closed, 0);
  EXPECT_EQ(l->SessionCount(), 0u);
  l->Close();
}

}  // namespace
}  // namespace ombrix::kcp
