#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kcp_acceptor_support.h"

namespace ombrix::testing::acceptor {
namespace {

std::string Numbered(int client, int i) {
  std::string s = std::to_string(client);
  s += ':';
  s += std::to_string(i);
  return s;
}

// Many clients write at once from their own threads, while the server echoes
// every packet: each session's packets arrive complete and in order, events
// of one session never overlap, and every echo comes back.
TEST(KcpAcceptorConcurrent, ManySessionsInParallel) {
  Server s;
  s.rec.SetBefore([](const EventPtr& ev) {
    if (ev->Message().Is<RawPacket>()) ev->Session()->Send(ev->Message());
  });
  s.acc->Start();
  ASSERT_TRUE(s.acc->IsReady());

  constexpr int kClients = 16;
  constexpr int kEach = 40;
  std::vector<std::thread> clients;
  std::vector<int> echoed(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto ses = Dial(s.Target());
      for (int i = 0; i < kEach; ++i) WriteText(*ses, Numbered(c, i));
      for (int i = 0; i < kEach; ++i) {
        if (ReadText(*ses) == Numbered(c, i)) ++echoed[c];
      }
      ses->Close();
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(echoed[c], kEach) << "client " << c;

  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) == kClients * kEach; }));
  std::map<Session*, std::vector<std::string>> bySession;
  for (const auto& e : s.rec.Entries()) {
    if (e.accepted) {
      EXPECT_TRUE(bySession[e.ses].empty()) << "SessionAccepted after a packet";
    } else {
      bySession[e.ses].push_back(e.packet);
    }
  }
  ASSERT_EQ(bySession.size(), static_cast<std::size_t>(kClients));
  for (const auto& [ses, packets] : bySession) {
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(kEach));
    const std::string client = packets[0].substr(0, packets[0].find(':'));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(packets[i], Numbered(std::stoi(client), i));
  }
  EXPECT_EQ(s.rec.Overlaps(), 0);
  EXPECT_EQ(s.acc->TableSize(), static_cast<std::size_t>(kClients));
}

// Stop while clients keep writing: the acceptor's threads end and nothing is
// delivered after Stop returns.
TEST(KcpAcceptorConcurrent, StopWhileTrafficFlows) {
  Server s;
  s.acc->Start();
  std::atomic<bool> done{false};
  std::vector<std::shared_ptr<kcp::UDPSession>> sessions;
  for (int c = 0; c < 4; ++c) sessions.push_back(Dial(s.Target()));
  std::vector<std::thread> clients;
  for (auto& ses : sessions) {
    clients.emplace_back([&done, ses] {
      for (int i = 0; !done.load() && i < 100000; ++i) {
        auto [n, err] = ses->Write(ByteView(reinterpret_cast<const std::uint8_t*>("x"), 1));
        if (err) break;
      }
    });
  }
  ASSERT_TRUE(s.rec.WaitFor([](const auto& es) { return CountPackets(es) >= 20; }));
  s.acc->Stop();
  EXPECT_FALSE(s.acc->IsReady());
  const auto after = s.rec.Entries().size();
  done = true;
  for (auto& ses : sessions) ses->Close();  // wakes writers waiting for window room
  for (auto& t : clients) t.join();
  EXPECT_EQ(s.rec.Entries().size(), after);
}

}  // namespace
}  // namespace ombrix::testing::acceptor
