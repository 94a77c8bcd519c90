/*
 * Tests the processor registry: registering binders by name, refusing a duplicate name, the fatal
 * text for an unknown name, and what BindProcessorHandler leaves on a peer. Each test registers
 * its own binder under a unique name through RegisterTestProcessor, whose BinderLog records the
 * calls and arguments and owns the transmitter the binder installs. Binding runs the binder
 * against the peer's processor bundle. After that, sends from a session reach that transmitter and
 * events given to the peer's ProcEvent reach the bound callback. RegisterProcessor takes no
 * context, so every name is shared by the whole process and no two tests may reuse one.
 */
#include "ombrix/proc/processor.h"

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "ombrix/base/fatal.h"
#include "ombrix/core/sysmsg.h"
#include "peer/fakes.h"
#include "support/fatal_text.h"

namespace ombrix::proc {
namespace {

using ombrix::testing::FakePeer;
using ombrix::testing::FakeSession;
using ombrix::testing::RecordingTransmitter;
using ombrix::testing::ReplacingHooker;

using ombrix::testing::FatalText;

// A binder like a real processor's: sets transmitter and callback, no hooker.
struct BinderLog {
  std::shared_ptr<RecordingTransmitter> tx = std::make_shared<RecordingTransmitter>();
  std::vector<std::any> args;
  int calls = 0;
};

// Each log is heap-allocated and kept in a static vector for the life of the process. The pointer
// captured by the binder and the returned reference therefore stay valid after the vector grows
// and after the test ends, since the binder can run long after registration.
BinderLog& RegisterTestProcessor(const std::string& name) {
  static std::vector<std::unique_ptr<BinderLog>> logs;
  logs.push_back(std::make_unique<BinderLog>());
  BinderLog* log = logs.back().get();
  RegisterProcessor(name,
                    [log](ProcessorBundle& b, EventCallback cb, const std::vector<std::any>& args) {
                      ++log->calls;
                      // args is overwritten, so after several binds it holds the arguments of the
                      // last call only.
                      log->args = args;
                      b.SetTransmitter(log->tx);
                      b.SetCallback(std::move(cb));
                    });
  return *log;
}

TEST(ProcessorRegistry, DuplicateNameIsFatal) {
  RegisterTestProcessor("test.dup");
  // The first call already registered the name, so the second must raise the fatal error; its text
  // names the duplicated type.
  EXPECT_EQ(FatalText([] { RegisterTestProcessor("test.dup"); }), "duplicate peer type: test.dup");
}

TEST(ProcessorRegistry, UnknownNameNamesTheProvidingModule) {
  struct Case {
    const char* name;
    const char* hint;
  };
  // Known names map to the module that provides them; any other name gets the generic placeholder
  // path in the import hint.
  const Case cases[] = {
      {"udp.ltv", "ombrix/proc/udp"},      {"tcp.ltv", "ombrix/proc/tcp"},
      {"http", "ombrix/proc/http"},        {"ws.ltv", "ombrix/proc/ws"},
      {"no.such", "package/to/your/proc"},
  };
  FakePeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FatalText([&] { BindProcessorHandler(peer, c.name, nullptr); }),
              std::string("processor not found '") + c.name +
                  "'\ntry to add code below:\nimport (\n  _ \"" + c.hint + "\"\n)\n\n");
  }
}

TEST(ProcessorRegistry, BindingFillsTheSlotsTheBinderSets) {
  BinderLog& log = RegisterTestProcessor("test.bind");
  FakePeer peer;
  auto ses = std::make_shared<FakeSession>(&peer);
  std::vector<EventPtr> delivered;
  BindProcessorHandler(peer, "test.bind", [&](const EventPtr& ev) { delivered.push_back(ev); },
                       {std::string("opt"), 3});
  EXPECT_EQ(log.calls, 1);
  ASSERT_EQ(log.args.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(log.args[0]), "opt");
  EXPECT_EQ(std::any_cast<int>(log.args[1]), 3);

  // Transmitter and callback are set; no hooker stands between them.
  ses->Send(AnyMsg::Make<SessionInit>());
  EXPECT_EQ(log.tx->sent.size(), 1u);
  // With no hooker set, the received event goes straight to the callback given to
  // BindProcessorHandler.
  peer.ProcEvent(std::make_shared<RecvMsgEvent>(ses, AnyMsg::Make<SessionConnected>()));
  EXPECT_EQ(delivered.size(), 1u);
}

TEST(ProcessorRegistry, BindingAgainReplacesOnlyWhatTheBinderSets) {
  BinderLog& log = RegisterTestProcessor("test.rebind");
  FakePeer peer;
  auto ses = std::make_shared<FakeSession>(&peer);
  auto hooker = std::make_shared<ReplacingHooker>();
  hooker->replaceIn = hooker->replaceOut = false;  // passes events through
  int first = 0, second = 0;
  BindProcessorHandler(peer, "test.rebind", [&](const EventPtr&) { ++first; });
  // The hooker is set between the two binds. The binder never sets a hooker, so the second bind
  // must keep it while it replaces the callback.
  peer.SetHooker(hooker);
  BindProcessorHandler(peer, "test.rebind", [&](const EventPtr&) { ++second; });
  peer.ProcEvent(std::make_shared<RecvMsgEvent>(ses, AnyMsg::Make<SessionConnected>()));
  // first stays 0 because the second bind replaced the callback, and the hooker passed the event
  // on to the new one.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(hooker->inbound, 1);  // the hooker set in between stayed
  EXPECT_EQ(log.calls, 2);
}

TEST(ProcessorRegistry, PeerWithoutProcessorSlotsIsFatal) {
  RegisterTestProcessor("test.noslots");
  // BarePeer implements only Peer and not the processor bundle operations. Binding fails even
  // though the name is registered, and the message quotes TypeName.
  struct BarePeer : Peer {
    Peer& Start() override { return *this; }
    void Stop() override {}
    std::string TypeName() const override { return "test.Bare"; }
  } bare;
  EXPECT_EQ(FatalText([&] { BindProcessorHandler(bare, "test.noslots", nullptr); }),
            "peer type 'test.Bare' does not offer the processor bundle operations");
}

}  // namespace
}  // namespace ombrix::proc
