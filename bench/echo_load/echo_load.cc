// The echo load tool. Part one: for each session count N, a fresh echo
// server process on loopback and N KCP client sessions (FEC 10 + 3, like the
// echo client), each sending one echo message per interval, spread evenly
// over the interval. It reports the echoes per second that came back, their
// round-trip times (p50, p99), and the server's CPU use and resident memory
// read from /proc/<pid>/stat and /proc/<pid>/status. Part two: the peak echo
// rate of one busy session in no-delay mode, against a TCP echo server (in
// this process) that frames, decodes and re-encodes the same packets.
//
//   echo_load [--sessions=100,1000,10000] [--interval-ms=1000] [--seconds=8]
//             [--warmup=2] [--peak-seconds=4] [--depth=128]
//
// Every phase is bounded in time; nothing runs longer than its seconds plus a
// few seconds of set-up.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ombrix/kcp/session.h"
#include "ombrix/kcp/udp_socket.h"
#include "proto/echo_ack.h"

// The process environment; ServerProcess copies it into the spawned server's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ombrix::kcp::UDPSession;

// Written little-endian into bytes 2-3 of every packet and checked on receipt, both by sentTimeOf
// and by the in-process TCP server.
constexpr std::uint16_t kEchoID = 1001;

struct Options {
  std::vector<int> sessions{100, 1000, 10000};
  int intervalMs = 1000;
  int seconds = 8;
  int warmup = 2;
  int peakSeconds = 4;
  int depth = 128;
};

// Each argument must be one of the six names followed by "=value"; anything else exits with status
// 2. --sessions replaces the default list with comma-separated counts, each raised to at least 1,
// and std::stoi throws on a non-numeric entry.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      const std::string prefix = std::string(name) + "=";
      // Returns the text after "name=" when argv[i] starts with it, else nullptr; rfind at
      // position 0 only tests the prefix. For example, "--seconds=10" with name "--seconds" gives
      // "10".
      return a.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("--sessions")) {
      o.sessions.clear();
      std::stringstream ss(v);
      for (std::string n; std::getline(ss, n, ',');) o.sessions.push_back(std::max(1, std::stoi(n)));
    } else if (const char* iv = value("--interval-ms")) {
      // atoi gives 0 for non-numeric text, so a bad value lands on the lower bound of each max or
      // clamp.
      o.intervalMs = std::max(1, std::atoi(iv));
    } else if (const char* sv = value("--seconds")) {
      o.seconds = std::clamp(std::atoi(sv), 2, 120);
    } else if (const char* wv = value("--warmup")) {
      o.warmup = std::clamp(std::atoi(wv), 0, 60);
    } else if (const char* pv = value("--peak-seconds")) {
      o.peakSeconds = std::clamp(std::atoi(pv), 1, 60);
    } else if (const char* dv = value("--depth")) {
      o.depth = std::clamp(std::atoi(dv), 1, 1000);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      std::exit(2);
    }
  }
  // Keeps warm-up below the run so the window seconds - warmup, used as a divisor, is at least 1.
  // For example, --seconds=3 --warmup=5 gives warmup 2 and a 1-second window.
  o.warmup = std::min(o.warmup, o.seconds - 1);
  return o;
}

// The send stamp and the arrival time both come from this steady clock in this process, so their
// difference is a valid round-trip time.
std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// One kcp.ltv packet holding an echo message whose Ext is the send time.
ombrix::Bytes echoPacket(std::int64_t sentNs) {
  proto::EchoAck m;
  m.Msg = "goodjob";
  m.Ext = std::to_string(sentNs);
  const ombrix::Bytes body = m.Marshal();
  // The 4-byte header is a little-endian 16-bit total size (header included), then the
  // little-endian ID. For example, an ID of 1001 (0x03E9) is stored as bytes 0xE9, 0x03.
  ombrix::Bytes pkt(body.size() + 4);
  const auto size = static_cast<std::uint16_t>(pkt.size());
  pkt[0] = static_cast<std::uint8_t>(size);
  pkt[1] = static_cast<std::uint8_t>(size >> 8);
  pkt[2] = static_cast<std::uint8_t>(kEchoID & 0xFF);
  pkt[3] = static_cast<std::uint8_t>(kEchoID >> 8);
  std::copy(body.begin(), body.end(), pkt.begin() + 4);
  return pkt;
}

// The send time carried by an echoed packet, or -1 when it is not one.
std::int64_t sentTimeOf(ombrix::ByteView pkt) {
  // Rejects packets shorter than the header, packets whose size field differs from their real
  // length, and packets with another ID.
  if (pkt.size() < 4 || (pkt[0] | pkt[1] << 8) != static_cast<int>(pkt.size()) || (pkt[2] | pkt[3] << 8) != kEchoID) {
    return -1;
  }
  proto::EchoAck m;
  // A truthy Unmarshal result means failure, and an empty Ext holds no timestamp.
  if (m.Unmarshal(pkt.subspan(4)) || m.Ext.empty()) return -1;
  return std::stoll(m.Ext);
}

// Echoes counted inside the measuring window, with their round-trip times.
struct Window {
  // Both bounds start at INT64_MAX, so inside() is false until a run sets them. Echoes arriving
  // before that are not recorded.
  std::atomic<std::int64_t> startNs{INT64_MAX};
  std::atomic<std::int64_t> endNs{INT64_MAX};
  // Incremented by the sending loop, only for stamps inside the window.
  std::atomic<std::int64_t> sent{0};
  std::mutex mu;
  // Guarded by mu because echoed() runs on session receive threads or on the TCP reader thread.
  std::vector<std::int64_t> rttNs;

  bool inside(std::int64_t t) const { return t >= startNs.load() && t < endNs.load(); }
  void echoed(std::int64_t sentNs) {
    const std::int64_t now = nowNs();
    // The window test uses arrival time, so an echo sent during warm-up but received after the
    // start is counted.
    if (!inside(now)) return;
    std::lock_guard lk(mu);
    rttNs.push_back(now - sentNs);
  }
  double percentileMs(double p) {
    std::lock_guard lk(mu);
    if (rttNs.empty()) return 0;
    std::vector<std::int64_t> v = rttNs;
    // k = floor(p * (n - 1)). For example, 1000 samples at p = 0.99 gives k = 989. nth_element
    // then places the k-th smallest value at v[k] in the copy. With no samples the result is 0.
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return static_cast<double>(v[k]) / 1e6;
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return rttNs.size();
  }
};

// --- The server process ---

struct ProcSample {
  double cpuSeconds = 0;
  double rssMiB = 0;
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Parsing starts after the last ')' because the command name may itself contain spaces or
  // parentheses; +2 skips ") " to field 3.
  if (auto close = all.rfind(')'); close != std::string::npos) {
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> f;
    // The collected fields are 3 to 15, so f[11] is utime and f[12] stime. These are clock ticks,
    // converted to seconds by dividing by _SC_CLK_TCK. Unreadable fields leave 0.
    for (std::string t; rest >> t && f.size() < 13;) f.push_back(t);
    if (f.size() == 13) {  // fields 3.. of the line: utime is field 14, stime 15
      s.cpuSeconds = static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // VmRSS is in kB; stod skips the leading blanks and stops at " kB", and dividing by 1024 gives
    // MiB.
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::stod(line.substr(6)) / 1024.0;
  }
  return s;
}

int freeUdpPort() {
  auto [sock, err] = ombrix::kcp::UdpSocket::Bind(ombrix::kcp::ResolveUDPAddr("127.0.0.1:0").first);
  // Binding to port 0 lets the kernel pick a port, which is read back. Returns 0 if the bind
  // fails.
  return err ? 0 : sock->LocalAddr().Port();
}

// Spawns the echo server binary fixed at build time with its listen address as the only argument.
// On destruction it sends SIGTERM and polls 500 times at 10 ms (5 s), then sends SIGKILL and reaps
// the process.
class ServerProcess {
 public:
  ServerProcess(int port, bool noDelay) {
    // The settings for this run come first, and inherited OMBRIX_ECHO_ variables (prefix length
    // 12) are dropped, so only these reach the server.
    std::vector<std::string> env{"OMBRIX_ECHO_LOG_LEVEL=3"};
    if (noDelay) env.emplace_back("OMBRIX_ECHO_NODELAY=1");
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "OMBRIX_ECHO_", 12) != 0) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    // envp points into env's strings, which stay alive until posix_spawn returns.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = OMBRIX_ECHO_SERVER_BIN;
    std::string addr = "127.0.0.1:" + std::to_string(port);
    char* argv[] = {bin.data(), addr.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The server's stdout goes to /dev/null so it does not interleave with the tables printed
    // here.
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // -1 on failure makes pid() <= 0, which callers test and the destructor skips.
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A dialled session whose echoes are read by its readiness hook (on its own
// receive thread), so that no extra thread per session is needed.
std::shared_ptr<UDPSession> dialClient(const std::string& target, Window& w, std::function<void()> onEcho = {}) {
  // Dials with 10 data and 3 parity shards and a null block argument; returns nullptr on failure.
  auto [ses, err] = ombrix::kcp::DialWithOptions(target, nullptr, 10, 3);
  if (err) return nullptr;
  // A deadline one tick after the clock's epoch is already past, so Read returns an error instead
  // of blocking once nothing is queued, which ends the drain loop.
  ses->SetReadDeadline(UDPSession::Deadline(UDPSession::Clock::duration(1)));  // reads never wait
  // Captures the raw session pointer and w by reference, so callers clear the callback before
  // Close and before their Window goes out of scope.
  ses->SetReadReadyCallback([s = ses.get(), &w, onEcho = std::move(onEcho)] {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto [n, rerr] = s->Read(buf);
      if (rerr) return;
      const std::int64_t t = sentTimeOf(ombrix::ByteView(buf.data(), static_cast<std::size_t>(n)));
      if (t < 0) continue;
      w.echoed(t);
      if (onEcho) onEcho();
    }
  });
  return ses;
}

// Waits until the server answers an echo (bounded).
bool waitReady(const std::string& target) {
  // Up to 100 attempts, each on a fresh session with a 300 ms read deadline, so about 30 s at
  // most. A failed dial returns false at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto [ses, err] = ombrix::kcp::DialWithOptions(target, nullptr, 10, 3);
    if (err) return false;
    const auto pkt = echoPacket(nowNs());
    ses->Write(pkt);
    ses->SetReadDeadline(Clock::now() + std::chrono::milliseconds(300));
    std::array<std::uint8_t, 4096> buf;
    auto [n, rerr] = ses->Read(buf);
    ses->Close();
    // Any non-empty reply counts as ready; its content is not checked.
    if (!rerr && n > 0) return true;
  }
  return false;
}

void manySessions(const Options& o, int n) {
  // Each session count gets a new port and a new server process, so CPU and memory figures are per
  // run.
  const int port = freeUdpPort();
  ServerProcess server(port, false);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  if (server.pid() <= 0 || !waitReady(target)) {
    std::printf("| %d | server did not start |\n", n);
    return;
  }
  // Idle RSS is sampled after the server has answered one echo and before any client dials.
  const ProcSample idle = sample(server.pid());

  Window w;
  std::vector<std::shared_ptr<UDPSession>> clients;
  clients.reserve(static_cast<std::size_t>(n));
  const auto dialStart = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto c = dialClient(target, w);
    // Dialling stops at the first failure; the row still prints n while only clients.size()
    // sessions send.
    if (!c) break;
    clients.push_back(std::move(c));
  }
  const double dialSeconds = std::chrono::duration<double>(Clock::now() - dialStart).count();

  const auto interval = std::chrono::microseconds(static_cast<std::int64_t>(o.intervalMs) * 1000);
  const auto t0 = Clock::now();
  const auto measureStart = t0 + std::chrono::seconds(o.warmup);
  const auto end = t0 + std::chrono::seconds(o.seconds);
  // The window is set before any send, so w.inside() on send stamps is meaningful from the first
  // write.
  w.startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(measureStart.time_since_epoch()).count();
  w.endNs = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  for (auto& c : clients) c->SetWriteDeadline(end + std::chrono::seconds(1));

  ProcSample atStart{};
  bool sampled = false;
  const auto count = static_cast<std::int64_t>(clients.size());
  // Session i in round k sends at t0 + k*interval + interval*i/count, spreading sends evenly. For
  // example, 4 sessions at 1000 ms send at 0, 250, 500 and 750 ms. Due times only grow, so the
  // first one at or past end finishes the schedule.
  for (std::int64_t k = 0;; ++k) {
    bool over = false;
    for (std::int64_t i = 0; i < count; ++i) {
      const auto due = t0 + k * interval + interval * i / count;
      if (due >= end) {
        over = true;
        break;
      }
      std::this_thread::sleep_until(due);
      // The CPU start sample is taken at the first send on or after measureStart, so the CPU delta
      // covers roughly the window.
      if (!sampled && Clock::now() >= measureStart) {
        atStart = sample(server.pid());
        sampled = true;
      }
      const std::int64_t ts = nowNs();
      clients[static_cast<std::size_t>(i)]->Write(echoPacket(ts));
      if (w.inside(ts)) w.sent++;
    }
    if (over) break;
  }
  // Waiting until end lets late echoes inside the window arrive before the final sample.
  std::this_thread::sleep_until(end);
  const ProcSample atEnd = sample(server.pid());
  const double window = o.seconds - o.warmup;
  // The result is a percentage of one core. For example, 1.2 s of CPU over a 6 s window (defaults
  // 8 - 2) is 20%.
  const double cpu = sampled ? (atEnd.cpuSeconds - atStart.cpuSeconds) / window * 100.0 : 0;
  std::printf("| %d | %.1f | %.0f | %.0f | %.2f | %.2f | %.0f%% | %.1f | %.1f |\n", n, dialSeconds,
              static_cast<double>(w.sent.load()) / window, static_cast<double>(w.count()) / window, w.percentileMs(0.50),
              w.percentileMs(0.99), cpu, idle.rssMiB, atEnd.rssMiB);
  std::fflush(stdout);
  // Callbacks are cleared first so no receive thread touches w after this function returns.
  for (auto& c : clients) c->SetReadReadyCallback(nullptr);
  for (auto& c : clients) c->Close();
}

// Keeps depth messages in flight through send and reports echoes per second
// over the measuring part of seconds.
template <class Send>
double peak(const Options& o, Window& w, std::atomic<int>& inflight, std::mutex& mu, std::condition_variable& cv, Send send) {
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(o.peakSeconds);
  const auto measureStart = t0 + std::chrono::milliseconds(500);
  w.startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(measureStart.time_since_epoch()).count();
  w.endNs = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch()).count();
  while (Clock::now() < end) {
    {
      std::unique_lock lk(mu);
      // Sleeps until an echo frees a slot (the echo handler decrements inflight and notifies under
      // mu) or until end.
      cv.wait_until(lk, end, [&] { return inflight.load() < o.depth; });
    }
    while (inflight.load() < o.depth && Clock::now() < end) {
      // Counting before sending keeps inflight from going negative when an echo returns quickly. A
      // failed send returns rate 0.
      inflight++;
      if (!send(echoPacket(nowNs()))) return 0;
    }
  }
  // Arrivals in the window divided by its length. With the default 4 s, measuring starts at 500
  // ms, so the divisor is 3.5.
  return static_cast<double>(w.count()) / (static_cast<double>(o.peakSeconds) - 0.5);
}

double peakKcp(const Options& o, double& p50, double& p99) {
  const int port = freeUdpPort();
  ServerProcess server(port, true);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  if (server.pid() <= 0 || !waitReady(target)) return 0;
  Window w;
  std::atomic<int> inflight{0};
  std::mutex mu;
  std::condition_variable cv;
  // Notifying under mu means the wake-up cannot fall between the predicate check and the wait in
  // peak.
  auto ses = dialClient(target, w, [&] {
    inflight--;
    std::lock_guard lk(mu);
    cv.notify_one();
  });
  ses->SetNoDelay(1, 10, 2, 1);
  ses->SetWindowSize(1024, 1024);
  ses->SetWriteDeadline(Clock::now() + std::chrono::seconds(o.peakSeconds + 2));
  // Write returns a pair whose second member is the error; an empty error means success.
  const double rate = peak(o, w, inflight, mu, cv, [&](const ombrix::Bytes& pkt) { return !ses->Write(pkt).second; });
  p50 = w.percentileMs(0.5);
  p99 = w.percentileMs(0.99);
  ses->SetReadReadyCallback(nullptr);
  ses->Close();
  return rate;
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
    // SIGPIPE, and 0 or -1 gives false.
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Calls onPacket for each whole LTV packet read from fd until it closes.
template <class F>
void readPackets(int fd, F onPacket) {
  // Bytes are kept across recv calls because TCP may split or join packets. An incomplete tail
  // stays in buf for the next read.
  std::vector<std::uint8_t> buf;
  std::array<std::uint8_t, 65536> chunk;
  for (;;) {
    const ssize_t k = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (k <= 0) return;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + k);
    std::size_t off = 0;
    while (buf.size() - off >= 4) {
      const std::size_t size = buf[off] | buf[off + 1] << 8;
      // A size under 4 could never advance off, so reading stops.
      if (size < 4) return;
      if (buf.size() - off < size) break;
      onPacket(ombrix::ByteView(buf.data() + off, size));
      off += size;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(off));
  }
}

double peakTcp(const Options& o, double& p50, double& p99) {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a starts at 0; getsockname writes the chosen port back into a, which connect then
  // uses.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(lfd);
    return 0;
  }
  const int one = 1;
  // The echo server: decodes each packet's message and sends it back framed.
  std::thread server([lfd, one] {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> out;
    readPackets(fd, [&](ombrix::ByteView pkt) {
      proto::EchoAck m;
      // Packets with another ID, or that fail to decode, get no reply. Replies are re-marshalled
      // rather than echoed byte for byte.
      if ((pkt[2] | pkt[3] << 8) != kEchoID || m.Unmarshal(pkt.subspan(4))) return;
      const ombrix::Bytes body = m.Marshal();
      const auto size = static_cast<std::uint16_t>(body.size() + 4);
      // The reply keeps the request's ID bytes and takes its size from the new body.
      const std::uint8_t head[4] = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8), pkt[2], pkt[3]};
      out.assign(head, head + 4);
      out.insert(out.end(), body.begin(), body.end());
      writeAll(fd, out.data(), out.size());
    });
    ::close(fd);
  });
  // TCP_NODELAY on both ends sends each small packet at once instead of holding it under Nagle's
  // algorithm.
  const int cfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  double rate = 0;
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    Window w;
    std::atomic<int> inflight{0};
    std::mutex mu;
    std::condition_variable cv;
    std::thread reader([&] {
      readPackets(cfd, [&](ombrix::ByteView pkt) {
        const std::int64_t t = sentTimeOf(pkt);
        if (t < 0) return;
        w.echoed(t);
        inflight--;
        std::lock_guard lk(mu);
        cv.notify_one();
      });
    });
    rate = peak(o, w, inflight, mu, cv, [&](const ombrix::Bytes& pkt) { return writeAll(cfd, pkt.data(), pkt.size()); });
    p50 = w.percentileMs(0.5);
    p99 = w.percentileMs(0.99);
    ::shutdown(cfd, SHUT_RDWR);
    reader.join();
  }
  ::close(cfd);
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  server.join();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::printf("Echo load: one echo per session every %d ms, %d s per run (first %d s not measured)\n\n", o.intervalMs,
              o.seconds, o.warmup);
  std::printf("| sessions | dial s | sent/s | echoes/s | RTT p50 ms | RTT p99 ms | server CPU | server RSS idle MiB | server RSS MiB |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::fflush(stdout);
  for (int n : o.sessions) manySessions(o, n);

  double kp50 = 0, kp99 = 0, tp50 = 0, tp99 = 0;
  const double kcp = peakKcp(o, kp50, kp99);
  const double tcp = peakTcp(o, tp50, tp99);
  std::printf("\nOne busy session, %d echoes in flight, %d s:\n\n", o.depth, o.peakSeconds);
  std::printf("| transport | echoes/s | RTT p50 ms | RTT p99 ms |\n|---|---:|---:|---:|\n");
  std::printf("| KCP no-delay, FEC 10+3 | %.0f | %.2f | %.2f |\n", kcp, kp50, kp99);
  std::printf("| TCP, same LTV framing | %.0f | %.2f | %.2f |\n", tcp, tp50, tp99);
  // Prints 0 when the TCP run failed, avoiding a division by zero.
  std::printf("\nKCP / TCP: %.2f\n", tcp > 0 ? kcp / tcp : 0.0);
  return 0;
}
