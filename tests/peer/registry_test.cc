/*
 * Covers the peer registry. Creators are registered under the type name of the peer they build,
 * NewPeer makes a fresh peer per call, and NewGenericPeer also sets name, address and queue.
 * Failures go through the fatal path, and FatalText captures its text. For an unknown type, that
 * text names the module whose import would provide it.
 */
#include "ombrix/peer/registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ombrix/base/fatal.h"
#include "peer/fakes.h"
#include "support/fatal_text.h"

namespace ombrix::peer {
namespace {

using ombrix::testing::FakePeer;

using ombrix::testing::FatalText;

// A peer that offers only the Peer operations.
class BarePeer : public Peer {
 public:
  // Implements only the Peer operations, with no name, address or queue, so it cannot serve as a
  // generic peer.
  Peer& Start() override { return *this; }
  void Stop() override {}
  std::string TypeName() const override { return "test.BarePeer"; }
};

// The first registration of test.Dup succeeds; the second creator for the same type name is
// refused with a fatal error.
TEST(PeerRegistry, DuplicateTypeNameFailsOnTheSecondRegistration) {
  RegisterPeerCreator([] { return std::make_shared<FakePeer>("test.Dup"); });
  EXPECT_EQ(
      FatalText([] { RegisterPeerCreator([] { return std::make_shared<FakePeer>("test.Dup"); }); }),
      "duplicate peer type: test.Dup");
}

// made is 1 after registration alone, because registering builds one peer. It is 3 after two
// NewPeer calls, and the two peers are distinct objects.
TEST(PeerRegistry, RegistrationMakesOneThrowawayPeerAndEachNewPeerIsFresh) {
  int made = 0;
  RegisterPeerCreator([&made] {
    ++made;
    return std::make_shared<FakePeer>("test.Counted");
  });
  EXPECT_EQ(made, 1);
  auto a = NewPeer("test.Counted");
  auto b = NewPeer("test.Counted");
  EXPECT_EQ(made, 3);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->TypeName(), "test.Counted");
}

// Each listed type gets its own module path in the hint. An unknown or empty name gets the generic
// placeholder path instead.
TEST(PeerRegistry, UnknownTypeNamesTheProvidingModule) {
  struct Case {
    const char* type;
    const char* hint;
  };
  const Case cases[] = {
      {"kcp.SyncConnector", "ombrix/peer/kcp"}, {"udp.Connector", "ombrix/peer/udp"},
      {"udp.Acceptor", "ombrix/peer/udp"},      {"tcp.SyncConnector", "ombrix/peer/tcp"},
      {"http.Acceptor", "ombrix/peer/http"},    {"ws.Connector", "ombrix/peer/ws"},
      {"mysql.Connector", "ombrix/peer/mysql"}, {"redix.Connector", "ombrix/peer/redix"},
      {"no.SuchPeer", "package/to/your/peer"},  {"", "package/to/your/peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(FatalText([&] { NewPeer(c.type); }),
              std::string("peer type not found '") + c.type +
                  "'\ntry to add code below:\nimport (\n  _ \"" + c.hint + "\"\n)\n\n");
  }
}

// A queue whose operations do nothing, used only to check that NewGenericPeer stores the pointer
// it is given.
struct StubQueue : EventQueue {
  void EnableCapturePanic(bool) override {}
  void Post(std::function<void()>) override {}
  EventQueue& StartLoop() override { return *this; }
  EventQueue& StopLoop() override { return *this; }
  void Wait() override {}
};

// Beyond the name and address, the peer keeps the exact queue object and is returned without
// having been started.
TEST(PeerRegistry, NewGenericPeerSetsNameAddressAndQueue) {
  RegisterPeerCreator([] { return std::make_shared<FakePeer>("test.Generic"); });
  auto q = std::make_shared<StubQueue>();
  auto p = NewGenericPeer("test.Generic", "server", "127.0.0.1:12346", q);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Name(), "server");
  EXPECT_EQ(p->Address(), "127.0.0.1:12346");
  EXPECT_EQ(p->Queue(), q);
  EXPECT_EQ(p->TypeName(), "test.Generic");
  // The peer is handed out unstarted.
  EXPECT_FALSE(dynamic_cast<FakePeer&>(*p).IsRunning());
}

// BarePeer offers no GenericPeer operations, so NewGenericPeer cannot set its name and address and
// fails with the text shown.
TEST(PeerRegistry, NewGenericPeerRefusesAPeerWithoutProperties) {
  RegisterPeerCreator([] { return std::make_shared<BarePeer>(); });
  EXPECT_EQ(FatalText([] { NewGenericPeer("test.BarePeer", "n", "a:1", nullptr); }),
            "peer type 'test.BarePeer' does not offer the GenericPeer operations");
}

}  // namespace
}  // namespace ombrix::peer
