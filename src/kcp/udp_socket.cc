/*
 * Wraps POSIX UDP sockets and addresses for the session layer. UdpAddr holds an IPv4 or IPv6
 * address and turns IPv4-mapped addresses into plain IPv4, so addresses compare equal however they
 * arrived. ResolveUDPAddr splits host:port and prefers an IPv4 result. UdpSocket binds a
 * dual-stack IPv6 socket unless told otherwise. WriteBatch groups equal-sized datagrams into
 * segmentation-offload runs and falls back to one datagram per call the first time the kernel
 * refuses. ReadBatch may return a run of merged datagrams together with their segment size. Close
 * only shuts the socket down to wake readers; the descriptor is closed on destruction.
 */
#include "ombrix/kcp/udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace ombrix::kcp {

namespace {

Error SysError(std::string_view op) {
  // errno is saved before the message is built, since the string calls could change it.
  const int e = errno;
  return Error(std::string(op) + ": " + std::strerror(e));
}

bool IsMappedV4(const in6_addr& a) {
  return IN6_IS_ADDR_V4MAPPED(&a);
}

// The address as the given socket family needs it: IPv4 destinations of an
// IPv6 socket become IPv4-mapped.
socklen_t ForFamily(const UdpAddr& addr, int family, sockaddr_storage& out) {
  // An IPv6 socket cannot send to a plain IPv4 address, so it becomes ::ffff: followed by the four
  // IPv4 bytes; the port stays in network order.
  if (family == AF_INET6 && addr.IsV4()) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr.sa());
    sockaddr_in6 s6{};
    s6.sin6_family = AF_INET6;
    s6.sin6_port = in->sin_port;
    s6.sin6_addr.s6_addr[10] = 0xff;
    s6.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&s6.sin6_addr.s6_addr[12], &in->sin_addr, 4);
    std::memcpy(&out, &s6, sizeof s6);
    return sizeof s6;
  }
  std::memcpy(&out, addr.sa(), addr.len());
  return addr.len();
}

}  // namespace

// A null pointer, an unknown family or a length too short for its family gives an empty address.
// Mapped IPv4 is stored as plain IPv4, so it matches an IPv4 remote.
UdpAddr UdpAddr::From(const sockaddr* sa, socklen_t len) {
  UdpAddr a;
  if (sa == nullptr) return a;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    std::memcpy(&a.ss_, sa, sizeof(sockaddr_in));
    a.len_ = sizeof(sockaddr_in);
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 s6;
    std::memcpy(&s6, sa, sizeof s6);
    if (IsMappedV4(s6.sin6_addr)) {
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = s6.sin6_port;
      std::memcpy(&in.sin_addr, &s6.sin6_addr.s6_addr[12], 4);
      std::memcpy(&a.ss_, &in, sizeof in);
      a.len_ = sizeof in;
    } else {
      std::memcpy(&a.ss_, &s6, sizeof s6);
      a.len_ = sizeof s6;
    }
  }
  return a;
}

std::uint16_t UdpAddr::Port() const {
  // Ports are stored in network byte order; an empty address gives 0.
  if (IsV4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
  if (IsV6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
  return 0;
}

std::string UdpAddr::String() const {
  char ip[INET6_ADDRSTRLEN] = {};
  std::string out;
  // IPv6 is bracketed, with a nonzero scope id after a percent sign; an empty address gives an
  // empty string, not ":0".
  if (IsV4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr, ip, sizeof ip);
    out.append(ip);
  } else if (IsV6()) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss_);
    inet_ntop(AF_INET6, &s6->sin6_addr, ip, sizeof ip);
    out.push_back('[');
    out.append(ip);
    if (s6->sin6_scope_id != 0) out.append("%").append(std::to_string(s6->sin6_scope_id));
    out.push_back(']');
  } else {
    return out;
  }
  out.push_back(':');
  out.append(std::to_string(Port()));
  return out;
}

bool operator==(const UdpAddr& a, const UdpAddr& b) {
  // Different families never match, so this relies on From having already turned mapped IPv4 into
  // plain IPv4.
  if (a.family() != b.family()) return false;
  if (a.IsV4()) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a.sa());
    const auto* y = reinterpret_cast<const sockaddr_in*>(b.sa());
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.IsV6()) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.sa());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.sa());
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return true;  // both empty
}

std::pair<UdpAddr, Error> ResolveUDPAddr(std::string_view hostport) {
  std::string_view host, port;
  // A bracketed host may hold colons and must be followed by ":port"; an unbracketed host may not
  // hold any.
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos) {
      return {{}, Error("address " + std::string(hostport) + ": missing ']' in address")};
    }
    if (close + 1 >= hostport.size() || hostport[close + 1] != ':') {
      return {{}, Error("address " + std::string(hostport) + ": missing port in address")};
    }
    host = hostport.substr(1, close - 1);
    port = hostport.substr(close + 2);
  } else {
    const auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) {
      return {{}, Error("address " + std::string(hostport) + ": missing port in address")};
    }
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return {{}, Error("address " + std::string(hostport) + ": too many colons in address")};
    }
    port = hostport.substr(colon + 1);
  }
  // Numeric ports must fit 16 bits; getaddrinfo would wrap larger ones.
  unsigned long num = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), num);
  // Only numeric ports above 65535 are refused here, such as "70000"; service names go to
  // getaddrinfo unchanged.
  if (ec == std::errc() && end == port.data() + port.size() && num > 65535) {
    return {{}, Error("address " + std::string(hostport) + ": invalid port")};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  // An empty host asks for the passive IPv6 any address, which Bind makes dual-stack.
  if (host.empty()) hints.ai_family = AF_INET6;  // the any address, dual-stack
  const std::string h(host), p(port.empty() ? "0" : port);
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) {
    return {{}, Error("lookup " + std::string(hostport) + ": " + gai_strerror(rc))};
  }
  UdpAddr v4, v6;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    UdpAddr a = UdpAddr::From(ai->ai_addr, ai->ai_addrlen);
    if (a.IsV4() && v4.empty()) v4 = a;
    if (a.IsV6() && v6.empty()) v6 = a;
  }
  freeaddrinfo(res);
  // IPv4 wins whenever there is one, whatever order getaddrinfo returned.
  if (!v4.empty()) return {v4, {}};
  if (!v6.empty()) return {v6, {}};
  return {{}, Error("lookup " + std::string(hostport) + ": no suitable address")};
}

std::pair<std::shared_ptr<UdpSocket>, Error> UdpSocket::Bind(const UdpAddr& addr) {
  const int family = addr.IsV4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, SysError("socket")};
  // s owns fd from here, so the early error returns below close the descriptor through its
  // destructor.
  std::shared_ptr<UdpSocket> s(new UdpSocket(fd, family));
  // A kernel without segmentation offload does not know the option; it
  // would also ignore the control message and send a run as one datagram.
  int segment = 0;
  socklen_t segmentLen = sizeof segment;
  if (::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &segmentLen) != 0) {
    s->sendOffload_.store(false, std::memory_order_relaxed);
  }
  if (family == AF_INET6) {
    // Dual-stack unless bound to one specific IPv6 address.
    const int only =
        (!addr.empty() &&
         !IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(addr.sa())->sin6_addr))
            ? 1
            : 0;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) {
      return {nullptr, SysError("setsockopt")};
    }
  }
  sockaddr_storage ss{};
  socklen_t len;
  // An empty address binds the IPv6 any address, port 0.
  if (addr.empty()) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    std::memcpy(&ss, &any, sizeof any);
    len = sizeof any;
  } else {
    len = ForFamily(addr, family, ss);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return {nullptr, SysError("listen udp " + addr.String())};
  }
  return {std::move(s), {}};
}

std::pair<std::shared_ptr<UdpSocket>, Error> UdpSocket::Open(int family) {
  // Only AF_INET gets an IPv4 socket; every other family value binds a dual-stack IPv6 socket.
  if (family == AF_INET) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    return Bind(UdpAddr::From(reinterpret_cast<sockaddr*>(&any), sizeof any));
  }
  return Bind(UdpAddr());
}

UdpSocket::~UdpSocket() {
  ::close(fd_);
}

Error UdpSocket::closedError() const {
  return Error("use of closed network connection");
}

std::pair<int, Error> UdpSocket::ReadFrom(std::span<std::uint8_t> b, UdpAddr& from) {
  std::size_t segment = 0;  // one datagram: receive runs are off unless asked for
  return ReadBatch(b, from, segment);
}

Error UdpSocket::WriteTo(ByteView b, const UdpAddr& addr) {
  // iovec takes a non-const pointer; sendmsg only reads the data.
  const iovec one{const_cast<std::uint8_t*>(b.data()), b.size()};
  return WriteBatch({&one, 1}, addr).second;
}

namespace {
// Segments in one offloaded send: what every kernel with the offload takes,
// in no more payload than one IPv4 or IPv6 datagram carries.
constexpr std::size_t kMaxRunSegments = 64;
constexpr std::size_t kMaxRunBytes = 65000;
}  // namespace

Error UdpSocket::send(std::span<const iovec> v, std::size_t segment, const sockaddr* to,
                      socklen_t len, bool& offloadFailed) {
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(to);
  m.msg_namelen = len;
  m.msg_iov = const_cast<iovec*>(v.data());
  m.msg_iovlen = v.size();
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  // Several buffers go out as one offloaded run: the control message gives the segment size, and
  // the kernel cuts the data into datagrams of that size, the last possibly shorter.
  if (v.size() > 1) {
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    // Fits 16 bits, since a run holds at most kMaxRunBytes.
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  for (;;) {
    if (::sendmsg(fd_, &m, 0) >= 0) return {};
    if (errno == EINTR) continue;
    // A device without checksum offload (EIO) or a kernel without the
    // offload refuses the whole run before sending any of it.
    if (v.size() > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT ||
                         errno == EOPNOTSUPP)) {
      // Not an error: the caller turns offload off and resends the same datagrams one by one.
      offloadFailed = true;
      return {};
    }
    return SysError("write udp " + UdpAddr::From(to, len).String());
  }
}

std::pair<std::size_t, Error> UdpSocket::WriteBatch(std::span<const iovec> v, const UdpAddr& addr) {
  // The result counts datagrams, not bytes, and stops at the first failure, so the caller knows
  // which ones left.
  if (Closed()) return {0, closedError()};
  sockaddr_storage ss{};
  const socklen_t len = ForFamily(addr, family_, ss);
  const auto* to = reinterpret_cast<const sockaddr*>(&ss);
  std::size_t sent = 0;
  while (sent < v.size()) {
    // The first datagram of each run fixes the segment size.
    const std::size_t segment = v[sent].iov_len;
    std::size_t run = 1, bytes = segment;
    if (segment > 0 && sendOffload_.load(std::memory_order_relaxed)) {
      // With sizes 1400, 1400, 1400, 900, 1400, the first run takes four (5100 bytes) and ends
      // after the shorter one; the last 1400 starts a new run.
      while (sent + run < v.size() && run < kMaxRunSegments) {
        const std::size_t next = v[sent + run].iov_len;
        // Empty datagrams never join a run; an empty first one is sent alone.
        if (next == 0 || next > segment || bytes + next > kMaxRunBytes) break;
        bytes += next;
        ++run;
        if (next < segment) break;  // only the last of a run may be shorter
      }
    }
    bool offloadFailed = false;
    if (Error err = send(v.subspan(sent, run), segment, to, len, offloadFailed)) return {sent, err};
    if (offloadFailed) {
      sendOffload_.store(false, std::memory_order_relaxed);
      // sent is not advanced, and with offload now off each run is one datagram long.
      continue;  // the same datagrams again, one call each
    }
    sent += run;
  }
  return {sent, {}};
}

bool UdpSocket::EnableReceiveBatching() {
  const int on = 1;
  // With receive offload on, the kernel may merge datagrams from one sender into one read and
  // report their size in a control message.
  return ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::pair<int, Error> UdpSocket::ReadBatch(std::span<std::uint8_t> b, UdpAddr& from,
                                           std::size_t& segment) {
  for (;;) {
    if (Closed()) return {0, closedError()};
    sockaddr_storage ss{};
    iovec iov{b.data(), b.size()};
    // Room for the one int that UDP_GRO reports.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_name = &ss;
    m.msg_namelen = sizeof ss;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &m, 0);
    // Close shuts the socket down, which wakes recvmsg with 0 bytes.
    if (Closed()) return {0, closedError()};
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, SysError("read udp")};
    }
    // Without its whole control data a run could not be split: drop it.
    if (m.msg_flags & MSG_CTRUNC) continue;
    // Without a UDP_GRO message the whole read is one datagram, so the segment size is n itself.
    segment = static_cast<std::size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    // The sender's address, with mapped IPv4 turned into plain IPv4 by From.
    from = UdpAddr::From(reinterpret_cast<sockaddr*>(&ss), m.msg_namelen);
    return {static_cast<int>(n), {}};
  }
}

UdpAddr UdpSocket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // A failing getsockname gives an empty address.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return {};
  return UdpAddr::From(reinterpret_cast<sockaddr*>(&ss), sl);
}

Error UdpSocket::Close() {
  // exchange makes only the first Close shut down; later calls and all other operations get the
  // closed error.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return closedError();
  // On an unconnected socket shutdown reports ENOTCONN but still wakes every
  // thread blocked in recvfrom; the descriptor stays open until destruction.
  ::shutdown(fd_, SHUT_RDWR);
  return {};
}

namespace {
Error SetOpt(int fd, int level, int name, int value, std::string_view what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return SysError(what);
  return {};
}
}  // namespace

Error UdpSocket::SetReadBuffer(int bytes) {
  if (Closed()) return closedError();
  return SetOpt(fd_, SOL_SOCKET, SO_RCVBUF, bytes, "setsockopt SO_RCVBUF");
}

Error UdpSocket::SetWriteBuffer(int bytes) {
  if (Closed()) return closedError();
  return SetOpt(fd_, SOL_SOCKET, SO_SNDBUF, bytes, "setsockopt SO_SNDBUF");
}

Error UdpSocket::SetTOS(int tos) {
  if (Closed()) return closedError();
  // IP_TOS is tried on IPv6 sockets too; SetDSCP accepts the failure of one of the two options.
  return SetOpt(fd_, IPPROTO_IP, IP_TOS, tos, "setsockopt IP_TOS");
}

Error UdpSocket::SetTrafficClass(int tclass) {
  if (Closed()) return closedError();
  // The traffic class exists only for IPv6 sockets; an IPv4 socket gets an error without a system
  // call.
  if (family_ != AF_INET6) return Error("setsockopt IPV6_TCLASS: not an IPv6 socket");
  return SetOpt(fd_, IPPROTO_IPV6, IPV6_TCLASS, tclass, "setsockopt IPV6_TCLASS");
}

}  // namespace ombrix::kcp
