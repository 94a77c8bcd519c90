/*
 * Builds the two namespaces and TUN devices behind ImpairedLink and runs the relay between them.
 * MakeSide makes each side on a short-lived thread that unshares its network namespace, keeps a
 * descriptor to it, creates the device and brings up loopback and the device. The constructor then
 * makes the stop eventfd and starts the relay thread, which moves packets between the devices with
 * a fixed delay and seeded random drops. The destructor signals the eventfd, joins the relay and
 * closes the descriptors.
 */
#include "impaired_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <random>
#include <system_error>
#include <vector>

namespace ombrix::transport_bench {
namespace {

using Clock = std::chrono::steady_clock;

// errno is read when the exception is built, so this must follow the failing call with nothing in
// between.
[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Gives the interface `name` of the calling thread's namespace an address with
// a /24 mask (when ip is set) and brings it up.
void ConfigureInterface(const char* name, const char* ip) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) ThrowErrno("socket for interface setup");
  ifreq req{};
  // req is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name always stays terminated.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  auto set_addr = [&](unsigned long request, const char* text) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &sin.sin_addr);
    std::memcpy(&req.ifr_addr, &sin, sizeof sin);
    // The socket is closed here because throwing out of the lambda skips the close at the end.
    if (::ioctl(s, request, &req) != 0) {
      ::close(s);
      ThrowErrno("interface address");
    }
  };
  if (ip != nullptr) {
    set_addr(SIOCSIFADDR, ip);
    set_addr(SIOCSIFNETMASK, "255.255.255.0");
  }
  // The current flags are read first so that setting UP and RUNNING keeps the others; the comma
  // runs the OR before the set, and only if the read succeeded.
  if (::ioctl(s, SIOCGIFFLAGS, &req) != 0 ||
      (req.ifr_flags |= IFF_UP | IFF_RUNNING, ::ioctl(s, SIOCSIFFLAGS, &req) != 0)) {
    ::close(s);
    ThrowErrno("interface up");
  }
  ::close(s);
}

}  // namespace

void InNetns(int nsfd, const std::function<void()>& fn) {
  if (nsfd < 0) return fn();
  std::exception_ptr failure;
  // setns moves only this new thread, so the caller's namespace never changes, and the thread ends
  // without moving back.
  std::thread t([&] {
    try {
      if (::setns(nsfd, CLONE_NEWNET) != 0) ThrowErrno("setns");
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

ImpairedLink::Side ImpairedLink::MakeSide(const char* ip) {
  Side side;
  std::exception_ptr failure;
  // A thread of its own, so that only that thread moves into the new namespace.
  std::thread t([&] {
    try {
      if (::unshare(CLONE_NEWNET) != 0) ThrowErrno("unshare(CLONE_NEWNET)");
      // thread-self names the namespace this thread has just entered; holding the descriptor keeps
      // it alive after the thread exits.
      side.ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (side.ns < 0) ThrowErrno("open netns");
      side.tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (side.tun < 0) ThrowErrno("open /dev/net/tun");
      ifreq req{};
      // IFF_NO_PI makes each read and write a bare IP packet with no header in front.
      req.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(req.ifr_name, "obx0", IFNAMSIZ - 1);
      if (::ioctl(side.tun, TUNSETIFF, &req) != 0) ThrowErrno("TUNSETIFF");
      // Loopback starts down in a new namespace.
      ConfigureInterface("lo", nullptr);
      ConfigureInterface(req.ifr_name, ip);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) {
    if (side.tun >= 0) ::close(side.tun);
    if (side.ns >= 0) ::close(side.ns);
    std::rethrow_exception(failure);
  }
  return side;
}

ImpairedLink::ImpairedLink(Impairment each_way) : imp_(each_way) {
  try {
    client_ = MakeSide(kClientIp);
    server_ = MakeSide(kServerIp);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) ThrowErrno("eventfd");
  } catch (...) {
    // Every descriptor starts at -1, so only those already opened are closed; the destructor does
    // not run when a constructor throws.
    for (int fd : {client_.tun, client_.ns, server_.tun, server_.ns, stop_}) {
      if (fd >= 0) ::close(fd);
    }
    throw;
  }
  // Started last, so a failure above leaves no thread to join.
  relay_ = std::thread([this] { Relay(); });
}

ImpairedLink::~ImpairedLink() {
  std::uint64_t one = 1;
  // The write makes stop_ readable, which ends the relay's ppoll.
  [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
  relay_.join();
  for (int fd : {client_.tun, client_.ns, server_.tun, server_.ns, stop_}) ::close(fd);
}

void ImpairedLink::Relay() {
  struct Packet {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };
  // One queue per direction; a constant delay keeps each in arrival order.
  struct Direction {
    int from, to;
    std::deque<Packet> queue;
  };
  constexpr std::size_t kMaxQueued = 8192;  // a tail drop beyond this, like a router
  std::array<Direction, 2> dirs{Direction{client_.tun, server_.tun, {}},
                                Direction{server_.tun, client_.tun, {}}};
  // With a fixed seed the draws always come in the same order, but which packet meets which draw
  // depends on arrival order.
  std::mt19937_64 rng(imp_.seed);
  std::bernoulli_distribution lose(imp_.loss);
  std::array<std::uint8_t, 65536> buf;

  for (;;) {
    auto now = Clock::now();
    for (auto& d : dirs) {
      while (!d.queue.empty() && d.queue.front().due <= now) {
        auto& p = d.queue.front().bytes;
        // A full device queue loses the packet, as a wire would.
        [[maybe_unused]] auto n = ::write(d.to, p.data(), p.size());
        relayed_.fetch_add(1, std::memory_order_relaxed);
        d.queue.pop_front();
      }
    }
    // The wait is capped at 50 ms and shrinks to the earliest due time; a front packet due in 7 ms
    // gives a 7 ms wait.
    timespec wait{0, 50'000'000};  // also bounds the wait for a stop
    for (auto& d : dirs) {
      if (d.queue.empty()) continue;
      auto left = std::max(Clock::duration::zero(), d.queue.front().due - now);
      if (left < std::chrono::seconds(wait.tv_sec) + std::chrono::nanoseconds(wait.tv_nsec)) {
        wait.tv_sec = 0;
        wait.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      }
    }
    std::array<pollfd, 3> fds{pollfd{client_.tun, POLLIN, 0}, pollfd{server_.tun, POLLIN, 0},
                              pollfd{stop_, POLLIN, 0}};
    if (::ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    now = Clock::now();
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      auto& d = dirs[i];
      for (;;) {
        // The device is nonblocking, so an empty queue returns -1 and ends the batch.
        auto n = ::read(d.from, buf.data(), buf.size());
        if (n <= 0) break;
        // The loss draw is made for every packet, even when the queue is full.
        if (lose(rng) || d.queue.size() >= kMaxQueued) {
          dropped_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        // The whole batch gets one due time, taken after ppoll returned.
        d.queue.push_back({now + imp_.delay, {buf.begin(), buf.begin() + n}});
      }
    }
  }
}

}  // namespace ombrix::transport_bench
