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

#include <atomic>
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
  std::pair<int, Error> ReadFrom(std::span<std::uint8_t> b, UdpAddr& from);
  // Sends b as one datagram to addr.
  Error WriteTo(ByteView b, const UdpAddr& addr);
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

  const int fd_;
  const int family_;
  std::atomic<bool> closed_{false};
};

}  // namespace ombrix::kcp
