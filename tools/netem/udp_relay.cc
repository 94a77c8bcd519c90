/*
 * Relays UDP datagrams between one loopback client and one loopback server, impairing each
 * direction on the way. The constructor parses the server address, seeds the random source,
 * creates an eventfd and two sockets, then starts a thread running Impl::Run. That thread alone
 * owns the client address, the delay heap and the per-direction sequence numbers: ppoll waits for
 * traffic or the next due time, Drain reads datagrams, Handle decides their fate, and SendDue
 * flushes the heap. Other threads touch only imp and rng under mu (through Impair) and the atomic
 * counters (through Stats). Stop wakes the thread through the eventfd before joining it and
 * closing the sockets.
 */
#include "netem/udp_relay.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <queue>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace ombrix::netem {
namespace {

using Clock = std::chrono::steady_clock;

// Large enough that a burst at loopback speed is impaired only as told.
constexpr int kSocketBuffer = 4 << 20;
// Larger than any UDP payload, so recvfrom never truncates a datagram.
constexpr std::size_t kMaxDatagram = 65536;

// Reads errno at the moment of the call, so callers must keep it intact across any cleanup that
// comes before.
[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
  // Compares the raw bytes over len, so padding such as sin_zero must match as well as address and
  // port.
  bool operator==(const SockAddr& o) const { return len == o.len && std::memcmp(&ss, &o.ss, len) == 0; }
};

bool IsLoopback(const SockAddr& a) {
  if (a.ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // For a v4-mapped address (::ffff:a.b.c.d), byte 12 holds a, the first IPv4 octet.
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Parses a numeric "host:port" or "[host]:port" and insists on loopback.
SockAddr ParseLoopback(std::string_view text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    // "[::1]:4000" gives host "::1" and port "4000".
    auto close = text.find("]:");
    if (close == std::string_view::npos) throw std::invalid_argument("relay: bad address " + std::string(text));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) throw std::invalid_argument("relay: bad address " + std::string(text));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // Numeric only, so no name lookup happens and a name such as "localhost" is rejected.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    throw std::invalid_argument("relay: bad address " + std::string(text));
  }
  SockAddr a;
  // Only the first result is used.
  std::memcpy(&a.ss, res->ai_addr, res->ai_addrlen);
  a.len = res->ai_addrlen;
  freeaddrinfo(res);
  if (!IsLoopback(a)) throw std::invalid_argument("relay: not a loopback address " + std::string(text));
  return a;
}

// A UDP socket bound to the loopback address of the family, ephemeral port.
int BindLoopback(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowErrno("relay: socket");
  // The port stays zero from value-initialisation, so bind picks an ephemeral one.
  SockAddr a;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    a.len = sizeof(sockaddr_in6);
  }
  int size = kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (bind(fd, a.get(), a.len) != 0) {
    // errno is saved across close so that the exception reports bind's error.
    int e = errno;
    close(fd);
    errno = e;
    ThrowErrno("relay: bind");
  }
  return fd;
}

}  // namespace

DropFilter DropOrdinals(std::initializer_list<std::uint64_t> ordinals) {
  // The ordinals are copied into a set owned by the filter, so each lookup is logarithmic.
  return [chosen = std::set<std::uint64_t>(ordinals)](std::uint64_t ordinal, ByteView) {
    return chosen.contains(ordinal);
  };
}

struct UdpRelay::Impl {
  struct Counters {
    std::atomic<std::uint64_t> received{0}, forwarded{0}, dropped{0}, duplicated{0}, reordered{0};
  };
  struct Delayed {
    Clock::time_point due;
    std::uint64_t seq;  // keeps datagrams due at the same time in arrival order
    Direction dir;
    Bytes data;
    // Used with std::greater, this makes the heap yield the earliest due time first, with ties
    // going to the lower seq.
    bool operator>(const Delayed& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  SockAddr server;
  int front = -1;  // faces the client
  int back = -1;   // faces the server
  int wake = -1;   // eventfd that interrupts the poll on Stop
  std::uint16_t port = 0;

  std::mutex mu;  // guards imp and rng
  Impairment imp[2];
  std::mt19937_64 rng;

  // Indexed by Index(dir). These are atomics because Stats reads them from other threads without
  // taking mu.
  Counters counters[2];
  std::atomic<bool> stopping{false};
  std::once_flag stop_once;
  std::thread thread;

  // Owned by the relay thread.
  SockAddr client;
  // Stays false until the first loopback datagram reaches front. Until then, replies from the
  // server are dropped.
  bool have_client = false;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> heap;
  std::vector<Bytes> spare;  // recycled payload buffers of sent delayed datagrams
  std::uint64_t seq = 0;
  std::uint64_t seen[2] = {0, 0};  // datagrams received per direction

  // kToServer maps to 0 and kToClient to 1, for imp, counters and seen alike.
  static int Index(Direction d) { return d == Direction::kToServer ? 0 : 1; }

  void Send(Direction dir, ByteView data) {
    int fd = dir == Direction::kToServer ? back : front;
    const SockAddr& to = dir == Direction::kToServer ? server : client;
    // A failed sendto is counted as dropped and is not retried.
    if (sendto(fd, data.data(), data.size(), 0, to.get(), to.len) >= 0) {
      counters[Index(dir)].forwarded.fetch_add(1, std::memory_order_relaxed);
    } else {
      counters[Index(dir)].dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void Handle(Direction dir, ByteView data) {
    Counters& c = counters[Index(dir)];
    // The ordinal is taken before any drop decision, so dropped datagrams use up numbers too. With
    // DropOrdinals({3, 5}), the third and fifth datagrams vanish whatever happened to the others.
    const std::uint64_t ordinal = ++seen[Index(dir)];
    // Counted last, so that a reader who sees it also sees what became of
    // the datagram (unless it waits in the heap).
    struct CountReceived {
      Counters& c;
      ~CountReceived() { c.received.fetch_add(1, std::memory_order_release); }
    } count{c};
    Clock::duration delay{};
    int copies = 1;
    {
      std::lock_guard lock(mu);
      const Impairment& m = imp[Index(dir)];
      std::uniform_real_distribution<double> uniform(0.0, 1.0);
      // Short-circuiting means loss draws from rng only when drop_if spared the datagram, and each
      // probability draws only when it is nonzero. Changing one setting can therefore shift the
      // random sequence seen by the others.
      bool drop = (m.drop_if && m.drop_if(ordinal, data)) || (m.loss > 0 && uniform(rng) < m.loss) ||
                  (dir == Direction::kToClient && !have_client);
      if (drop) {
        c.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      delay = m.delay;
      // Jitter adds a uniform whole number of microseconds in [0, jitter]; a 10 ms delay with 2 ms
      // jitter lands between 10 and 12 ms.
      if (m.jitter.count() > 0) {
        delay += std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(0, m.jitter.count())(rng));
      }
      if (m.reorder > 0 && uniform(rng) < m.reorder) {
        delay += m.reorder_gap;
        c.reordered.fetch_add(1, std::memory_order_relaxed);
      }
      // Both copies get the same delay, so they fall due together and seq keeps them adjacent.
      if (m.duplicate > 0 && uniform(rng) < m.duplicate) {
        copies = 2;
        c.duplicated.fetch_add(1, std::memory_order_relaxed);
      }
    }
    for (int i = 0; i < copies; ++i) {
      // Only with no delay and an empty heap is the datagram sent at once.
      if (delay == Clock::duration::zero() && heap.empty()) {
        Send(dir, data);
        continue;
      }
      // Anything waiting keeps its place: an undelayed datagram queues behind it
      // only when it is due no earlier, which the heap order takes care of.
      Bytes copy;
      // Reusing a spare buffer and assign keeps its capacity, avoiding an allocation per delayed
      // datagram.
      if (!spare.empty()) {
        copy = std::move(spare.back());
        spare.pop_back();
      }
      copy.assign(data.begin(), data.end());
      heap.push(Delayed{Clock::now() + delay, seq++, dir, std::move(copy)});
    }
  }

  void SendDue() {
    auto now = Clock::now();
    // now is taken once, so entries falling due during the loop wait for the next call.
    while (!heap.empty() && heap.top().due <= now) {
      // priority_queue offers only const access to its top; the node is
      // removed right after, so moving its bytes out is safe.
      Delayed& d = const_cast<Delayed&>(heap.top());
      Send(d.dir, d.data);
      Bytes data = std::move(d.data);
      heap.pop();
      // At most 1024 buffers are kept for reuse; the rest are freed.
      if (spare.size() < 1024) spare.push_back(std::move(data));
    }
  }

  // Reads every datagram waiting on fd.
  void Drain(int fd, Bytes& buf) {
    for (;;) {
      SockAddr from;
      // recvfrom needs len set to the capacity on entry and overwrites it with the actual length.
      from.len = sizeof from.ss;
      // MSG_DONTWAIT ends the loop once the socket is empty instead of blocking the thread.
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, from.get(), &from.len);
      if (n < 0) return;  // EAGAIN, or an error that the next poll reports again
      ByteView data(buf.data(), static_cast<std::size_t>(n));
      if (fd == front) {
        // Every loopback sender becomes the client, so replies go to whoever sent last.
        if (!IsLoopback(from)) continue;
        client = from;
        have_client = true;
        Handle(Direction::kToServer, data);
      } else if (from == server) {
        Handle(Direction::kToClient, data);
      }
    }
  }

  void Run() {
    // A single receive buffer is reused, and Handle copies the data only when it has to be queued.
    Bytes buf(kMaxDatagram);
    // The eventfd is never read; its only role is to end the ppoll once Stop has set stopping.
    pollfd fds[3] = {{front, POLLIN, 0}, {back, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stopping.load(std::memory_order_acquire)) {
      timespec ts{};
      timespec* timeout = nullptr;
      if (!heap.empty()) {
        // An overdue head gives a zero timeout, so ppoll returns at once.
        auto left = std::max(heap.top().due - Clock::now(), Clock::duration::zero());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &ts;
      }
      // A null timeout blocks until a socket or wake is readable. EINTR just loops again, while
      // any other error ends the thread.
      if (ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR) break;
      // Flushing before Drain sends overdue datagrams ahead of new arrivals, and flushing after
      // sends new entries that are already due.
      SendDue();
      if (fds[0].revents != 0) Drain(front, buf);
      if (fds[1].revents != 0) Drain(back, buf);
      SendDue();
    }
  }
};

UdpRelay::UdpRelay(std::string_view server, std::uint64_t seed) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.server = ParseLoopback(server);
  m.rng.seed(seed);
  m.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.wake < 0) ThrowErrno("relay: eventfd");
  try {
    m.front = BindLoopback(AF_INET);
    // back takes the server's family so it can reach an IPv6 server, while front is always IPv4,
    // matching Address.
    m.back = BindLoopback(m.server.ss.ss_family);
  } catch (...) {
    // If front itself failed, it is still -1 and is skipped.
    if (m.front >= 0) close(m.front);
    close(m.wake);
    throw;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Reads back the ephemeral port chosen by bind.
  getsockname(m.front, reinterpret_cast<sockaddr*>(&local), &len);
  m.port = ntohs(local.sin_port);
  // Capturing m by reference holds because Stop joins the thread before impl_ is destroyed.
  m.thread = std::thread([&m] { m.Run(); });
}

UdpRelay::~UdpRelay() { Stop(); }

std::string UdpRelay::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::uint16_t UdpRelay::Port() const { return impl_->port; }

void UdpRelay::Impair(Direction dir, Impairment imp) {
  std::lock_guard lock(impl_->mu);
  impl_->imp[Impl::Index(dir)] = std::move(imp);
}

RelayStats UdpRelay::Stats(Direction dir) const {
  const Impl::Counters& c = impl_->counters[Impl::Index(dir)];
  // received is loaded first, so any datagram it counts that is not still delayed is already
  // reflected in the other counters.
  return {c.received.load(), c.forwarded.load(), c.dropped.load(), c.duplicated.load(), c.reordered.load()};
}

void UdpRelay::Stop() {
  // call_once makes the destructor's call a no-op after an explicit Stop.
  std::call_once(impl_->stop_once, [this] {
    Impl& m = *impl_;
    m.stopping.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t w = write(m.wake, &one, sizeof one);
    // Joining before close ensures the relay thread never uses a closed descriptor. Queued
    // datagrams are freed with Impl.
    m.thread.join();
    close(m.front);
    close(m.back);
    close(m.wake);
  });
}

}  // namespace ombrix::netem
