// Batched datagram I/O: WriteBatch must put exactly the given datagrams on the
// wire, in order, however it groups them into system calls; ReadBatch with
// ForEachDatagram must give a receiver back exactly those datagrams.
#include <poll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ombrix/kcp/udp_socket.h"
#include "session_support.h"

namespace ombrix::kcp {
namespace {

using testing::Loopback;
using testing::Pattern;
using testing::RawPeer;

std::vector<Bytes> Datagrams(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    out.push_back(Pattern(sizes[i], static_cast<std::uint8_t>(i + 1)));
  }
  return out;
}

std::vector<iovec> Views(std::vector<Bytes>& ds) {
  std::vector<iovec> v;
  for (Bytes& d : ds) v.push_back({d.data(), d.size()});
  return v;
}

TEST(UdpBatch, WriteBatchPutsEachDatagramOnTheWireAsGiven) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"one", {1400}},
      {"equal run", std::vector<std::size_t>(13, 1400)},
      {"run ending shorter", {1400, 1400, 1400, 700}},
      {"shorter datagram ends its run", {1400, 700, 1400, 1400}},
      {"growing sizes, one run each", {100, 200, 300, 400}},
      {"empty datagram inside", {64, 64, 0, 64, 64}},
      {"longer than one run allows", std::vector<std::size_t>(60, 1400)},
      {"more small datagrams than one run takes", std::vector<std::size_t>(200, 34)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer receiver;
    auto [sock, err] = UdpSocket::Open(AF_INET);
    ASSERT_FALSE(err);
    ASSERT_FALSE(receiver.Addr().empty());
    auto ds = Datagrams(c.sizes);
    auto v = Views(ds);
    auto [sent, werr] = sock->WriteBatch(v, receiver.Addr());
    ASSERT_FALSE(werr) << werr.Text();
    EXPECT_EQ(sent, ds.size());
    for (std::size_t i = 0; i < ds.size(); ++i) {
      auto got = receiver.Recv();
      ASSERT_TRUE(got) << "datagram " << i << " missing";
      EXPECT_EQ(*got, ds[i]) << "datagram " << i;
    }
    EXPECT_FALSE(receiver.Recv(std::chrono::milliseconds(20))) << "nothing more";
  }
}

TEST(UdpBatch, WriteBatchOnAClosedSocketSendsNothing) {
  RawPeer receiver;
  auto [sock, err] = UdpSocket::Open(AF_INET);
  ASSERT_FALSE(err);
  sock->Close();
  auto ds = Datagrams({10, 10});
  auto v = Views(ds);
  auto [sent, werr] = sock->WriteBatch(v, receiver.Addr());
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(werr.Text(), "use of closed network connection");
}

TEST(UdpBatch, ForEachDatagramSplitsARun) {
  struct Case {
    std::size_t run, segment;
    std::vector<std::size_t> want;
  };
  const std::vector<Case> cases = {
      {0, 0, {0}},                // one empty datagram
      {500, 500, {500}},          // a single datagram
      {500, 0, {500}},            // no segment size given
      {3000, 1000, {1000, 1000, 1000}},
      {2500, 1000, {1000, 1000, 500}},
      {700, 1400, {700}},         // segment larger than the run
  };
  for (const Case& c : cases) {
    Bytes run = Pattern(c.run);
    std::vector<std::size_t> got;
    std::size_t offset = 0;
    bool contiguous = true;
    ForEachDatagram(std::span(run.data(), run.size()), c.segment, [&](std::span<std::uint8_t> d) {
      if (d.data() != run.data() + offset) contiguous = false;
      offset += d.size();
      got.push_back(d.size());
    });
    EXPECT_EQ(got, c.want) << c.run << " / " << c.segment;
    EXPECT_TRUE(contiguous);
  }
}

// Reads datagrams with ReadBatch until `count` came or none arrives for a
// while; returns them and how many receives it took.
std::vector<Bytes> ReceiveAll(UdpSocket& sock, std::size_t count, int& receives,
                              UdpAddr& from) {
  std::vector<Bytes> got;
  Bytes buf(kMaxReceiveRun);
  receives = 0;
  while (got.size() < count) {
    pollfd p{sock.Fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) break;
    std::size_t segment = 0;
    auto [n, err] = sock.ReadBatch(buf, from, segment);
    if (err) break;
    ++receives;
    ForEachDatagram(std::span(buf.data(), static_cast<std::size_t>(n)), segment,
                    [&](std::span<std::uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
  }
  return got;
}

TEST(UdpBatch, ReadBatchGivesBackEveryDatagramOfARun) {
  auto [receiver, rerr] = UdpSocket::Bind(Loopback(0));
  ASSERT_FALSE(rerr);
  const bool batching = receiver->EnableReceiveBatching();
  auto [sender, serr] = UdpSocket::Open(AF_INET);
  ASSERT_FALSE(serr);

  std::vector<std::size_t> sizes(40, 1400);
  sizes.push_back(321);
  sizes.insert(sizes.end(), 20, 34);  // a second run of small ones
  auto ds = Datagrams(sizes);
  auto v = Views(ds);
  ASSERT_EQ(sender->WriteBatch(v, receiver->LocalAddr()).first, ds.size());

  int receives = 0;
  UdpAddr from;
  auto got = ReceiveAll(*receiver, ds.size(), receives, from);
  EXPECT_EQ(got, ds);
  EXPECT_EQ(from.Port(), sender->LocalAddr().Port());
  // On loopback a run sent with segmentation offload arrives whole when the
  // receiver asked for runs; one receive per datagram would mean neither
  // offload works here.
  if (batching) {
    EXPECT_LT(receives, static_cast<int>(ds.size()));
  }
  receiver->Close();
}

TEST(UdpBatch, ReadBatchWithoutBatchingTakesOneDatagramAtATime) {
  auto [receiver, rerr] = UdpSocket::Bind(Loopback(0));
  ASSERT_FALSE(rerr);
  auto [sender, serr] = UdpSocket::Open(AF_INET);
  ASSERT_FALSE(serr);
  auto ds = Datagrams(std::vector<std::size_t>(8, 1000));
  auto v = Views(ds);
  ASSERT_EQ(sender->WriteBatch(v, receiver->LocalAddr()).first, ds.size());
  int receives = 0;
  UdpAddr from;
  EXPECT_EQ(ReceiveAll(*receiver, ds.size(), receives, from), ds);
  EXPECT_EQ(receives, 8);
  receiver->Close();
}

}  // namespace
}  // namespace ombrix::kcp
