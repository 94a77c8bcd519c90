// A thin RAII layer over POSIX datagram sockets: addresses with a text form,
// host:port resolution, unconnected sockets that send to and receive from any
// address, and a Close that wakes a thread blocked in ReadFrom.
//
// A socket is shared (std::shared_ptr) between the session or listener that
// owns it and its receive thread. Close only shuts the socket down and marks
// it closed; the descriptor itself is released when the last holder drops the
// socket, so no thread can ever use a descriptor number that was reused.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ombrix/base/bytes.h"
#include "ombrix/base/error.h"

namespace ombrix::kcp {

// An IPv4 or IPv6 address with a port. IPv4 addresses are always kept in
// their plain form (never IPv4-mapped IPv6), so equal endpoints compare equal
// whichever socket family reported them.
class UdpAddr {
 public:
  UdpAddr() = default;
  // Copies a socket address; an IPv4-mapped IPv6 address becomes plain IPv4.
  // Families other than IPv4 and IPv6 give an empty address.
  static UdpAddr From(const sockaddr* sa, socklen_t len);

  bool empty() const { return len_ == 0; }
  bool IsV4() const { return family() == AF_INET; }
  bool IsV6() const { return family() == AF_INET6; }
  int family() const { return empty() ? AF_UNSPEC : ss_.ss_family; }
  std::uint16_t Port() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t len() const { return len_; }

  // "ip:port" for IPv4, "[ip]:port" for IPv6 (with "%zone" when scoped); ""
  // when empty.
  std::string String() const;

  // Same family, address, port (and IPv6 scope).
  friend bool operator==(const UdpAddr& a, const UdpAddr& b);

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

// Resolves "host:port", "[v6]:port" or ":port" (any address) with getaddrinfo.
// The first result is taken, IPv4 before IPv6 when a name has both.
std::pair<UdpAddr, Error> ResolveUDPAddr(std::string_view hostport);

class UdpSocket {
 public:
  // An unconnected socket on an ephemeral port of any local address: IPv4-only
  // for AF_INET, dual-stack IPv6 for any other family.
  static std::pair<std::shared_ptr<UdpSocket>, Error> Open(int family);
  // A socket bound to addr. An empty address or an unspecified IPv6 address
  // gives a dual-stack socket.
  static std::pair<std::shared_ptr<UdpSocket>, Error> Bind(const UdpAddr& addr);

  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Receives one datagram into b (a longer one is cut to b's size) and its
  // source into from. Blocks until a datagram arrives or Close is called.
  // For sockets without receive batching (see ReadBatch).
  std::pair<int, Error> ReadFrom(std::span<std::uint8_t> b, UdpAddr& from);
  // Sends b as one datagram to addr.
  Error WriteTo(ByteView b, const UdpAddr& addr);

  // Sends each of v as one datagram to addr, in order. A run of datagrams of
  // one size (the run's last may be shorter) leaves in one system call with
  // the kernel's segmentation offload where it has it, one call per datagram
  // otherwise; the datagrams on the wire are the same either way. Returns how
  // many left and the first error.
  std::pair<std::size_t, Error> WriteBatch(std::span<const iovec> v, const UdpAddr& addr);

  // Lets one receive take a run of datagrams that one sender sent together
  // (receive offload); the socket must then be read with ReadBatch only.
  // False when the kernel does not offer it (ReadBatch still works).
  bool EnableReceiveBatching();
  // Receives one datagram, or a run of datagrams of one sender, into b (which
  // should hold kMaxReceiveRun bytes) and their source into from. Each
  // datagram of the run is `segment` bytes, the last may be shorter; see
  // ForEachDatagram. Blocks like ReadFrom.
  std::pair<int, Error> ReadBatch(std::span<std::uint8_t> b, UdpAddr& from, std::size_t& segment);
  UdpAddr LocalAddr() const;

  // Shuts the socket down and wakes its readers; later reads and writes fail
  // with "use of closed network connection". A second Close returns that
  // error too.
  Error Close();
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  // IPv4 type-of-service byte (IP_TOS).
  Error SetTOS(int tos);
  // IPv6 traffic class (IPV6_TCLASS).
  Error SetTrafficClass(int tclass);

  int family() const { return family_; }
  int Fd() const { return fd_; }

 private:
  UdpSocket(int fd, int family) : fd_(fd), family_(family) {}
  Error closedError() const;

  // Sends v[0], or the run v as segments of `segment` bytes; false in
  // `offloadFailed` when the kernel refused the offload and sent nothing.
  Error send(std::span<const iovec> v, std::size_t segment, const sockaddr* to, socklen_t len,
             bool& offloadFailed);

  const int fd_;
  const int family_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> sendOffload_{true};  // off for good once the kernel refused it
};

// Room a receive buffer needs for the longest run ReadBatch can return.
inline constexpr std::size_t kMaxReceiveRun = 65536;

// Calls f(std::span<std::uint8_t>) for each datagram of a run of n bytes
// taken by ReadBatch: every `segment` bytes, the last one the rest. A run of
// 0 bytes is one empty datagram.
template <class F>
void ForEachDatagram(std::span<std::uint8_t> run, std::size_t segment, F&& f) {
  if (segment == 0 || segment >= run.size()) {
    f(run);
    return;
  }
  for (std::size_t off = 0; off < run.size(); off += segment) {
    f(run.subspan(off, std::min(segment, run.size() - off)));
  }
}

}  // namespace ombrix::kcp
