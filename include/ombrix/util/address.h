// Peer addresses: an optional scheme, a host, one port or a port range, and an
// optional path, as in
//
//   127.0.0.1:8801    :8801~8810    ws://0.0.0.0:8801~8810/echo
//
// The host ends at the first ":", so IPv6 literals are not supported here.
// Ports are not range-checked: what cannot be bound fails when it is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ombrix/base/error.h"
#include "ombrix/core/session.h"

namespace ombrix::util {

struct Address {
  std::string Scheme;  // the text before "://", or empty
  std::string Host;    // may be empty: all local interfaces when listening
  std::int64_t MinPort = 0;
  std::int64_t MaxPort = 0;  // equal to MinPort when no range is given
  std::string Path;          // from the first "/" of the port part, "/" included; or empty

  // "host:port", the text listeners bind to.
  std::string HostPortString(std::int64_t port) const;

  // "scheme://host:port/path", or "host:port" (without the path) when there is
  // no scheme. Written into acceptors' log lines.
  std::string String(std::int64_t port) const;
};

// "invalid address format": there is no ":" after the scheme.
const Error& ErrInvalidAddressFormat();
// "invalid port range": a port text is not a decimal integer.
const Error& ErrInvalidPortRange();

// Parses addr into out. On failure out is left unchanged and the error is one
// of the two above. A "/" before the "~" (a path holding a "~") is refused with
// ErrInvalidPortRange.
Error ParseAddress(std::string_view addr, Address& out);

// Opens a listener on one port of addr: returns no error on success. The
// function keeps what it opened itself (in a captured variable, say).
using ListenFunc = std::function<Error(const Address& addr, std::int64_t port)>;

// Calls fn for each port of addr's range in ascending order until one call
// succeeds. Returns the parse error of addr, the error of the call for the last
// port when every call failed, or "unable to bind to <addr>" when the range is
// empty (minimum above maximum).
Error DetectPort(std::string_view addr, const ListenFunc& fn);

// The operation of a session's raw object that knows its remote endpoint.
class RemoteAddrSource {
 public:
  virtual ~RemoteAddrSource() = default;
  // The remote address in the platform's text form ("host:port").
  virtual std::string RemoteAddr() const = 0;
};

// The remote address of ses and true, when its Raw() object offers
// RemoteAddrSource; otherwise "" and false.
std::pair<std::string, bool> GetRemoteAddrss(Session& ses);

}  // namespace ombrix::util
