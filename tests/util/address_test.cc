#include "ombrix/util/address.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "peer/fakes.h"

namespace ombrix::util {
namespace {

TEST(ParseAddress, AcceptedForms) {
  struct Case {
    const char* text;
    Address want;
  };
  // A missing or empty range end copies the start, and a reversed range is kept as given. Ports
  // are read as signed 64-bit integers with an optional sign and no 0 to 65535 check, over the
  // full int64 range. A "~" after the first "/" belongs to the path.
  const Case cases[] = {
      {"127.0.0.1:8801", {"", "127.0.0.1", 8801, 8801, ""}},
      {":8801~8810", {"", "", 8801, 8810, ""}},
      {"ws://0.0.0.0:8801~8810/echo", {"ws", "0.0.0.0", 8801, 8810, "/echo"}},
      {"host:80~", {"", "host", 80, 80, ""}},
      {"host:9000~8000", {"", "host", 9000, 8000, ""}},
      {"host:80/path", {"", "host", 80, 80, "/path"}},
      {"host:80~/p", {"", "host", 80, 80, "/p"}},
      {"host:80~90/a~b", {"", "host", 80, 90, "/a~b"}},
      {"host:+80", {"", "host", 80, 80, ""}},
      {"host:-1~70000", {"", "host", -1, 70000, ""}},
      {"h:9223372036854775807", {"", "h", INT64_MAX, INT64_MAX, ""}},
      {"h:-9223372036854775808", {"", "h", INT64_MIN, INT64_MIN, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Address a;
    Error err = ParseAddress(c.text, a);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(a.Scheme, c.want.Scheme);
    EXPECT_EQ(a.Host, c.want.Host);
    EXPECT_EQ(a.MinPort, c.want.MinPort);
    EXPECT_EQ(a.MaxPort, c.want.MaxPort);
    EXPECT_EQ(a.Path, c.want.Path);
  }
}

TEST(ParseAddress, RefusedForms) {
  struct Case {
    const char* text;
    const Error& want;
  };
  // Text without a colon, or a scheme with no port, is a format error. Anything wrong after the
  // colon is a port range error: an empty port, a bracketed IPv6 host, a stray space, a doubled
  // sign or a value outside int64.
  const Case cases[] = {
      {"8801", ErrInvalidAddressFormat()},
      {"", ErrInvalidAddressFormat()},
      {"ws://host", ErrInvalidAddressFormat()},
      {"host:abc", ErrInvalidPortRange()},
      {"host:", ErrInvalidPortRange()},
      {"host:/path", ErrInvalidPortRange()},
      {"[::1]:80", ErrInvalidPortRange()},
      {"host:~80", ErrInvalidPortRange()},
      {"host:80~x", ErrInvalidPortRange()},
      {"host:80/a~90", ErrInvalidPortRange()},  // a "/" before the "~"
      {"host:80/a~", ErrInvalidPortRange()},
      {"host:8 0", ErrInvalidPortRange()},
      {"host:+", ErrInvalidPortRange()},
      {"host:--1", ErrInvalidPortRange()},
      {"host:9223372036854775808", ErrInvalidPortRange()},
      {"host:1~-9223372036854775809", ErrInvalidPortRange()},
      {"a://b://c:1", ErrInvalidPortRange()},  // host "b", port part "//c:1"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Address a;
    // Host is preset so a failed parse can be seen to leave the Address as it was.
    a.Host = "untouched";
    Error err = ParseAddress(c.text, a);
    EXPECT_TRUE(err.Is(c.want)) << err.Text();
    EXPECT_EQ(a.Host, "untouched");
  }
  EXPECT_EQ(ErrInvalidAddressFormat().Text(), "invalid address format");
  EXPECT_EQ(ErrInvalidPortRange().Text(), "invalid port range");
}

TEST(Address, TextForms) {
  Address plain;
  ASSERT_FALSE(ParseAddress("host:80/path", plain));
  EXPECT_EQ(plain.String(80), "host:80");  // no scheme: the path is left out
  EXPECT_EQ(plain.HostPortString(81), "host:81");

  Address withScheme;
  ASSERT_FALSE(ParseAddress("ws://0.0.0.0:8801~8810/echo", withScheme));
  EXPECT_EQ(withScheme.String(8805), "ws://0.0.0.0:8805/echo");
  EXPECT_EQ(withScheme.HostPortString(8805), "0.0.0.0:8805");

  Address anyHost;
  ASSERT_FALSE(ParseAddress(":7000", anyHost));
  // An empty host still prints the colon.
  EXPECT_EQ(anyHost.HostPortString(7000), ":7000");
}

// A listen function over a set of free ports that records every call.
struct FakeListener {
  // Ports that open; tried records every port asked for, in order, and opened the last one that
  // succeeded, or -1 if none did.
  std::set<std::int64_t> free;
  std::vector<std::int64_t> tried;
  std::int64_t opened = -1;
  ListenFunc Fn() {
    return [this](const Address& a, std::int64_t port) {
      tried.push_back(port);
      // The error text names port and host, so a test can tell which call produced the error
      // returned.
      if (!free.contains(port)) return Error("port " + std::to_string(port) + " busy on " + a.Host);
      opened = port;
      return Error();
    };
  }
};

TEST(DetectPort, TriesPortsInOrderUntilOneOpens) {
  FakeListener l;
  l.free = {8803};
  EXPECT_FALSE(DetectPort("h:8801~8803", l.Fn()));
  EXPECT_EQ(l.tried, (std::vector<std::int64_t>{8801, 8802, 8803}));
  EXPECT_EQ(l.opened, 8803);

  FakeListener first;
  first.free = {8801, 8802};
  EXPECT_FALSE(DetectPort("h:8801~8803", first.Fn()));
  // The first free port stops the scan: 8802 is free too but is never tried.
  EXPECT_EQ(first.tried, (std::vector<std::int64_t>{8801}));
}

TEST(DetectPort, WhenNoPortOpensTheLastErrorIsReturned) {
  FakeListener l;
  Error err = DetectPort("h:8801~8803", l.Fn());
  EXPECT_EQ(err.Text(), "port 8803 busy on h");
  EXPECT_EQ(l.tried.size(), 3u);
}

TEST(DetectPort, EmptyRangeCallsNothing) {
  FakeListener l;
  // 9000~8000 holds no port, so no call is made and DetectPort returns its own error quoting the
  // address text.
  Error err = DetectPort("host:9000~8000", l.Fn());
  EXPECT_EQ(err.Text(), "unable to bind to host:9000~8000");
  EXPECT_TRUE(l.tried.empty());
}

TEST(DetectPort, ParseErrorsPassThrough) {
  FakeListener l;
  EXPECT_TRUE(DetectPort("8801", l.Fn()).Is(ErrInvalidAddressFormat()));
  EXPECT_TRUE(DetectPort("h:x", l.Fn()).Is(ErrInvalidPortRange()));
  EXPECT_TRUE(l.tried.empty());
}

TEST(DetectPort, RangeEndingAtTheLargestIntegerStopsThere) {
  FakeListener l;
  // The loop must end after INT64_MAX rather than increment past it, so exactly two ports are
  // tried.
  Error err = DetectPort("h:9223372036854775806~9223372036854775807", l.Fn());
  EXPECT_TRUE(err);
  EXPECT_EQ(l.tried, (std::vector<std::int64_t>{INT64_MAX - 1, INT64_MAX}));
}

// Binds a UDP socket on host:port of a; keeps it open in fds.
struct UdpBinder {
  // The sockets stay open until the binder is destroyed, which keeps the found port busy for the
  // rest of the test.
  std::vector<int> fds;
  std::int64_t bound = -1;
  ~UdpBinder() {
    for (int fd : fds) ::close(fd);
  }
  ListenFunc Fn() {
    return [this](const Address& a, std::int64_t port) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (fd < 0) return Error(std::strerror(errno));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, a.Host.c_str(), &sa.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        Error err(std::strerror(errno));
        ::close(fd);
        return err;
      }
      fds.push_back(fd);
      socklen_t len = sizeof sa;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      bound = ntohs(sa.sin_port);
      return Error();
    };
  }
};

TEST(DetectPort, BindsRealSocketsOnLoopback) {
  UdpBinder holder;
  // The range 0~0 makes a single call with port 0, so the system chooses the port.
  ASSERT_FALSE(DetectPort("127.0.0.1:0", holder.Fn()));
  ASSERT_GT(holder.bound, 0);

  // The port now held is busy: the bind error comes back.
  UdpBinder second;
  // holder still holds its socket, so binding the same port fails with EADDRINUSE. As the only
  // port tried, its error is the one returned.
  Error err = DetectPort("127.0.0.1:" + std::to_string(holder.bound), second.Fn());
  EXPECT_EQ(err.Text(), std::strerror(EADDRINUSE));
  EXPECT_EQ(second.bound, -1);
}

// RemoteRaw provides RemoteAddrSource, the interface GetRemoteAddrss looks for on the raw object.
struct RemoteRaw : RawObject, RemoteAddrSource {
  std::string RemoteAddr() const override { return "127.0.0.1:12346"; }
};

TEST(GetRemoteAddrss, AsksTheRawObject) {
  ombrix::testing::FakeSession ses;
  // A session with no raw object gives an empty address and false.
  EXPECT_EQ(GetRemoteAddrss(ses), (std::pair<std::string, bool>{"", false}));
  RemoteRaw raw;
  ses.SetRaw(&raw);
  EXPECT_EQ(GetRemoteAddrss(ses), (std::pair<std::string, bool>{"127.0.0.1:12346", true}));
}

}  // namespace
}  // namespace ombrix::util
