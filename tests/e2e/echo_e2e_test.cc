// The echo client against the echo server, both as real processes on
// loopback: the client's output byte for byte where the system fixes it, the
// server's view of the exchange, clean ends on SIGTERM and SIGINT, and the
// client's first datagram when no server listens.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace ombrix::testing::e2e {
namespace {

const std::string kServer = OMBRIX_ECHO_SERVER_BIN;
const std::string kClient = OMBRIX_ECHO_CLIENT_BIN;

const std::string kDebugTag = "\x1b[1;44m[D]\x1b[0m ";
const std::string kEchoText = "Msg:\"goodjob\" Ext:\"4\" ";

// A console log line: the 24-byte local-time header, the coloured level tag,
// the call site in file (any file when empty), the blank of the empty logger
// prefix, and text.
void ExpectLogLine(const std::string& line, const std::string& tag, const std::string& file,
                   const std::string& text) {
  SCOPED_TRACE(line);
  ASSERT_GE(line.size(), 24u);
  EXPECT_TRUE(std::regex_match(line.substr(0, 24),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )")));
  std::string rest = line.substr(24);
  ASSERT_EQ(rest.rfind(tag, 0), 0u);
  rest.erase(0, tag.size());
  std::smatch m;
  const std::string site = file.empty() ? R"(\[[A-Za-z0-9_]+\.cc:[1-9]\d*\] )"
                                        : R"(\[)" + std::regex_replace(file, std::regex(R"(\.)"), R"(\.)") +
                                              R"(:[1-9]\d*\] )";
  ASSERT_TRUE(std::regex_search(rest, m, std::regex("^" + site))) << rest;
  EXPECT_EQ(rest.substr(m.length()), " " + text);
}

// Starts a server on a port of the system's choice and returns that port.
int StartServer(ChildProcess& server) {
  const std::string listen = server.WaitForLine("#kcp.listen(echo) 127.0.0.1:");
  const auto colon = listen.rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(listen.substr(colon + 1));
}

TEST(EchoE2E, ClientTalksToServer) {
  ChildProcess server(kServer, {"127.0.0.1:0"});
  ASSERT_TRUE(server.Started());
  const int port = StartServer(server);
  ASSERT_GT(port, 0);

  ChildProcess client(kClient, {"127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(client.Started());
  ASSERT_FALSE(client.WaitForLine("server recv ").empty());

  const auto& lines = client.Lines();
  ASSERT_EQ(lines.size(), 4u);
  ExpectLogLine(lines[0], kDebugTag, "main.cc", "server connect ,false");
  ExpectLogLine(lines[1], kDebugTag, "", "#kcp.send(server)@0 len: 12 EchoAck | " + kEchoText);
  ExpectLogLine(lines[2], kDebugTag, "", "#kcp.recv(server)@0 len: 12 EchoAck | " + kEchoText);
  EXPECT_EQ(lines[3], "server recv " + kEchoText);

  // The server saw one acceptance, one echo in and one out, and nothing else.
  ASSERT_TRUE(server.WaitForLines([](const auto& ls) { return ls.size() >= 4; }));
  const auto& sl = server.Lines();
  EXPECT_NE(sl[1].find("session accepted from 127.0.0.1:"), std::string::npos) << sl[1];
  ExpectLogLine(sl[2], kDebugTag, "", "#kcp.recv(echo)@0 len: 12 EchoAck | " + kEchoText);
  ExpectLogLine(sl[3], kDebugTag, "", "#kcp.send(echo)@0 len: 12 EchoAck | " + kEchoText);

  const int clientStatus = client.StopWith(SIGTERM);
  const int serverStatus = server.StopWith(SIGTERM);
  ASSERT_TRUE(WIFEXITED(clientStatus)) << clientStatus;
  EXPECT_EQ(WEXITSTATUS(clientStatus), 0);
  ASSERT_TRUE(WIFEXITED(serverStatus)) << serverStatus;
  EXPECT_EQ(WEXITSTATUS(serverStatus), 0);
  // The client sends once: one echo, whatever came after the exchange.
  int recvLines = 0;
  for (const auto& l : client.Lines()) recvLines += l.rfind("server recv ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(recvLines, 1);
  for (const auto& l : server.Lines()) EXPECT_EQ(l.find("len: 0 "), std::string::npos) << l;
}

TEST(EchoE2E, ServerEndsCleanlyOnEitherSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ChildProcess server(kServer, {"127.0.0.1:0"});
    ASSERT_GT(StartServer(server), 0);
    const int status = server.StopWith(sig);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A UDP socket of the test's own on 127.0.0.1, port chosen by the system.
class RawSocket {
 public:
  RawSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawSocket() { ::close(fd_); }
  int Port() const { return port_; }
  int Fd() const { return fd_; }

  // The next datagram, or an empty one at the guard.
  std::vector<std::uint8_t> Recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) <= 0) return {};
    std::vector<std::uint8_t> buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(EchoE2E, ClientWithoutServerStillConnectsAndSends) {
  RawSocket nobody;
  ChildProcess client(kClient, {"127.0.0.1:" + std::to_string(nobody.Port())});
  ASSERT_TRUE(client.Started());

  const auto got = nobody.Recv();
  // FEC header (seqid 0, data shard, size 42), one push segment (sn 0, una 0,
  // wnd 32, 16 bytes), the echo packet. The conversation is random and the
  // timestamp is the client's clock.
  auto want = FromHex(
      "00000000f1002a004433221151002000000000000000000000000000100000001000e9030a07676f6f646a6f62120134");
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i : {8, 9, 10, 11, 16, 17, 18, 19}) want[i] = got[i];
  EXPECT_EQ(got, want);

  ASSERT_TRUE(client.WaitForLines([](const auto& ls) { return ls.size() >= 2; }));
  ExpectLogLine(client.Lines()[0], kDebugTag, "main.cc", "server connect ,false");
  ExpectLogLine(client.Lines()[1], kDebugTag, "", "#kcp.send(server)@0 len: 12 EchoAck | " + kEchoText);

  EXPECT_EQ(client.Lines().size(), 2u);

  // Stopping closes the session under the reading task, which reports that
  // one failed read.
  const int status = client.StopWith(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (const auto& l : client.Lines()) EXPECT_EQ(l.find("server recv"), std::string::npos) << l;
}

TEST(EchoE2E, ServerOnATakenPortExitsWithTheError) {
  RawSocket blocker;
  ChildProcess server(kServer, {"127.0.0.1:" + std::to_string(blocker.Port())});
  ASSERT_TRUE(server.Started());
  const int status = server.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  int errors = 0;
  for (const auto& l : server.Lines()) errors += l.find("#kcp.listen failed(echo) ") != std::string::npos ? 1 : 0;
  EXPECT_EQ(errors, 2);  // once for the port, once for the whole address
}

}  // namespace
}  // namespace ombrix::testing::e2e
