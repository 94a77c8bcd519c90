// ImpairedLink: two fresh network namespaces, a client's and a server's,
// joined by a relay that delays and drops IP packets, so that TCP, ENet and
// KCP can be measured over one and the same bad path.
//
// Each namespace holds one TUN device with one address (kClientIp, kServerIp)
// on a /24 of its own. A relay thread reads every packet the kernel of one
// namespace routes into its device and writes it into the other device after
// the delay, unless the seeded random source drops it. The namespaces are
// anonymous: they live as long as the descriptors this object holds, and the
// kernel removes them with their devices when the process ends, however it
// ends. Needs root (CAP_NET_ADMIN).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace ombrix::transport_bench {

class ImpairedLink {
 public:
  static constexpr const char* kClientIp = "10.201.0.1";
  static constexpr const char* kServerIp = "10.201.0.2";

  // What happens to each packet, in each direction independently.
  struct Impairment {
    std::chrono::milliseconds delay{0};
    double loss = 0;  // probability that a packet is dropped
    std::uint32_t seed = 1;
  };

  // Throws std::system_error when a namespace or device cannot be made.
  explicit ImpairedLink(Impairment each_way);
  ~ImpairedLink();
  ImpairedLink(const ImpairedLink&) = delete;
  ImpairedLink& operator=(const ImpairedLink&) = delete;

  // Descriptors of the two namespaces, for InNetns.
  int ClientNs() const { return client_.ns; }
  int ServerNs() const { return server_.ns; }

  std::uint64_t Relayed() const { return relayed_.load(std::memory_order_relaxed); }
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Side {
    int ns = -1;   // keeps the namespace alive
    int tun = -1;  // the device's packet queue
  };
  static Side MakeSide(const char* ip);
  void Relay();

  Impairment imp_;
  Side client_, server_;
  int stop_ = -1;  // eventfd that ends the relay thread
  std::atomic<std::uint64_t> relayed_{0}, dropped_{0};
  std::thread relay_;
};

// Runs fn on a thread that has entered the network namespace nsfd, or on the
// calling thread when nsfd < 0. Sockets opened by fn belong to that namespace
// for good, whichever thread uses them later. Exceptions from fn propagate.
void InNetns(int nsfd, const std::function<void()>& fn);

}  // namespace ombrix::transport_bench
