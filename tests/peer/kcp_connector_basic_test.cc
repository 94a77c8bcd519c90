/*
 * Checks a kcp.Connector made through the registry before any connection: it is unnumbered, not
 * ready, has no local address, and its session points back at the peer.
 */
#include "peer/kcp_connector_support.h"

#include <string>

#include <gtest/gtest.h>

#include "peer/kcp_log_capture.h"

namespace ombrix::peer::kcp {
namespace {

using ombrix::testing::LogCapture;
TEST(KcpConnector, IsRegisteredAndUnnumbered) {
  Recorder rec;
  auto p = NewConnector("127.0.0.1:1", rec);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->TypeName(), "kcp.Connector");
  EXPECT_EQ(p->Session()->ID(), 0);
  EXPECT_EQ(p->Session()->Peer(), p.get());
  EXPECT_EQ(p->Session()->Raw(), p->Session().get());
  EXPECT_FALSE(p->IsReady());
  EXPECT_TRUE(p->Session()->LocalAddress().empty());
}

// Each address fails resolution in a different way: it has no port, a port above 65535, or a
// non-numeric port. Start still returns the peer itself, leaves one Error line, and no event
// reaches the recorder.
TEST(KcpConnector, UnresolvableAddressLogsOnceAndStaysIdle) {
  for (const char* addr : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:port"}) {
    SCOPED_TRACE(addr);
    LogCapture logs;
    Recorder rec;
    auto p = NewConnector(addr, rec);
    EXPECT_EQ(&p->Start(), p.get());
    const auto errors = logs.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("#resolve udp address failed(server) "), std::string::npos)
        << errors[0];
    EXPECT_FALSE(p->IsReady());
    EXPECT_TRUE(p->RemoteAddr().empty());
    p.reset();  // joins nothing: no thread was started
    EXPECT_TRUE(rec.Events().empty());
    EXPECT_EQ(logs.Lines().size(), 1u);
  }
}

}  // namespace
}  // namespace ombrix::peer::kcp
