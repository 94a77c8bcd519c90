#include "ombrix/util/address.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace ombrix::util {
namespace {

// A signed decimal integer: an optional sign, then digits only, within range.
std::optional<std::int64_t> parsePort(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::int64_t digit = c - '0';
    // Refuses a digit when v*10-digit would drop below INT64_MIN. With v at -922337203685477580, a
    // final 8 fits exactly and a final 9 is rejected.
    if (v < (INT64_MIN + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (negative) return v;
  // A positive text of 9223372036854775808 ends here, because its negation does not fit.
  if (v == INT64_MIN) return std::nullopt;
  return -v;
}

}  // namespace

const Error& ErrInvalidAddressFormat() {
  static const Error err("invalid address format");
  return err;
}

const Error& ErrInvalidPortRange() {
  static const Error err("invalid port range");
  return err;
}

std::string Address::HostPortString(std::int64_t port) const {
  return fmt::format("{}:{}", Host, port);
}

std::string Address::String(std::int64_t port) const {
  // Without a scheme the path is dropped: host "h" with path "/x" and port 80 gives "h:80".
  if (Scheme.empty()) return HostPortString(port);
  return fmt::format("{}://{}:{}{}", Scheme, Host, port, Path);
}

Error ParseAddress(std::string_view addr, Address& out) {
  Address a;
  std::string_view rest = addr;
  if (auto pos = rest.find("://"); pos != std::string_view::npos) {
    a.Scheme = rest.substr(0, pos);
    rest.remove_prefix(pos + 3);
  }
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return ErrInvalidAddressFormat();
  a.Host = rest.substr(0, colon);
  std::string_view portPart = rest.substr(colon + 1);

  std::string_view minText;
  std::string_view maxText;
  if (auto tilde = portPart.find('~'); tilde != std::string_view::npos) {
    // A "/" before the "~" stays in the minimum text, which then fails to parse.
    minText = portPart.substr(0, tilde);
    std::string_view afterTilde = portPart.substr(tilde + 1);
    auto slash = afterTilde.find('/');
    maxText = afterTilde.substr(0, slash);
    if (slash != std::string_view::npos) a.Path = afterTilde.substr(slash);
  } else {
    auto slash = portPart.find('/');
    minText = portPart.substr(0, slash);
    if (slash != std::string_view::npos) a.Path = portPart.substr(slash);
  }

  auto minPort = parsePort(minText);
  if (!minPort) return ErrInvalidPortRange();
  a.MinPort = *minPort;
  // Without a "~", or with nothing after it as in "h:80~", the range is a single port.
  if (maxText.empty()) {
    a.MaxPort = a.MinPort;
  } else {
    auto maxPort = parsePort(maxText);
    if (!maxPort) return ErrInvalidPortRange();
    a.MaxPort = *maxPort;
  }
  // out is written only here, so every error return leaves the caller's Address untouched.
  out = std::move(a);
  return {};
}

Error DetectPort(std::string_view addr, const ListenFunc& fn) {
  Address a;
  if (Error err = ParseAddress(addr, a)) return err;
  if (a.MinPort > a.MaxPort) return Error(fmt::format("unable to bind to {}", addr));
  // For "h:8000~8002", fn sees 8000, 8001 and 8002 in turn, and the last error is returned if all
  // three fail.
  for (std::int64_t port = a.MinPort;; ++port) {
    Error err = fn(a, port);
    // Stop at the maximum before incrementing, so a range ending at the
    // largest integer cannot overflow.
    if (!err || port == a.MaxPort) return err;
  }
}

std::pair<std::string, bool> GetRemoteAddrss(Session& ses) {
  auto* src = dynamic_cast<RemoteAddrSource*>(ses.Raw());
  // A session whose raw object is not a RemoteAddrSource reports no address.
  if (src == nullptr) return {"", false};
  return {src->RemoteAddr(), true};
}

}  // namespace ombrix::util
