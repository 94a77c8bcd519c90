// The shared vocabulary: system messages, close reasons, errors, message
// handles, context keys and events.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ombrix/base/error.h"
#include "ombrix/core/any_msg.h"
#include "ombrix/core/context_set.h"
#include "ombrix/core/event.h"
#include "ombrix/core/sysmsg.h"

namespace ombrix {
namespace {

// Messages without fields print as {}, and SessionClosed prints its reason by name.
TEST(SystemMessages, TextForms) {
  EXPECT_EQ(SessionInit{}.String(), "{}");
  EXPECT_EQ(SessionAccepted{}.String(), "{}");
  EXPECT_EQ(SessionConnected{}.String(), "{}");
  EXPECT_EQ(SessionConnectError{}.String(), "{}");
  EXPECT_EQ(SessionCloseNotify{}.String(), "{}");
  struct Case {
    std::int32_t reason;
    const char* text;
  } cases[] = {{0, "{Reason:IO}"}, {1, "{Reason:Manual}"}, {7, "{Reason:Unknown}"}, {-1, "{Reason:Unknown}"}};
  // 7 and -1 are not named reasons, and both print as Unknown.
  for (const auto& c : cases) {
    SessionClosed m;
    m.Reason = static_cast<CloseReason>(c.reason);
    EXPECT_EQ(m.String(), c.text) << c.reason;
  }
}

TEST(SystemMessages, FullNames) {
  EXPECT_EQ(SessionInit::kFullName, "ombrix.SessionInit");
  EXPECT_EQ(SessionAccepted::kFullName, "ombrix.SessionAccepted");
  EXPECT_EQ(SessionConnected::kFullName, "ombrix.SessionConnected");
  EXPECT_EQ(SessionConnectError::kFullName, "ombrix.SessionConnectError");
  EXPECT_EQ(SessionClosed::kFullName, "ombrix.SessionClosed");
  EXPECT_EQ(SessionCloseNotify::kFullName, "ombrix.SessionCloseNotify");
}

// An empty Error is false and has empty text. A context, whether a number, a string or a message,
// is appended as ", '<context>'", and Message leaves it out.
TEST(ErrorValue, TextForms) {
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Text(), "");
  EXPECT_EQ(Error("msg not exists").Text(), "msg not exists");
  EXPECT_EQ(Error("msg not exists", 1234).Text(), "msg not exists, '1234'");
  EXPECT_EQ(Error("msg not exists", 1234).Message(), "msg not exists");
  EXPECT_EQ(Error("msg not exists", std::string("x")).Text(), "msg not exists, 'x'");
  // A message context prints as the message's own text form.
  auto closed = AnyMsg::Make<SessionClosed>();
  closed.As<SessionClosed>()->Reason = CloseReason::Manual;
  EXPECT_EQ(Error("msg not exists", closed).Text(), "msg not exists, '{Reason:Manual}'");
}

TEST(ErrorValue, WrapKeepsMessageAndCause) {
  Error timeout("timeout");
  Error copy = timeout;
  // Is follows the cause chain and compares error values by identity, not by text.
  Error wrapped = Error::Wrap("read udp: timeout", timeout);
  EXPECT_TRUE(copy.Is(timeout));
  EXPECT_TRUE(wrapped.Is(timeout));
  EXPECT_FALSE(Error("timeout").Is(timeout));  // equal text, different value
  EXPECT_EQ(wrapped.Text(), "read udp: timeout");
  EXPECT_EQ(wrapped.Cause().Text(), "timeout");
}

// Is and As match only the exact stored type, and an empty handle gives null and empty text.
TEST(AnyMsgHandle, SelectsByExactType) {
  AnyMsg none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.As<SessionConnected>(), nullptr);
  EXPECT_EQ(none.String(), "");

  auto m = AnyMsg::Make<SessionConnected>();
  EXPECT_TRUE(m.Is<SessionConnected>());
  EXPECT_FALSE(m.Is<SessionAccepted>());
  EXPECT_NE(m.As<SessionConnected>(), nullptr);
  EXPECT_EQ(m.Type(), std::type_index(typeid(SessionConnected)));
  EXPECT_EQ(m.String(), "{}");

  struct Plain {
    int x = 0;
  };
  auto p = AnyMsg::Make<Plain>();
  // A type without a String method has no text form, so String is empty.
  EXPECT_FALSE(p.HasText());
  EXPECT_EQ(p.String(), "");
  // Copies share the object.
  AnyMsg q = p;
  q.As<Plain>()->x = 5;
  EXPECT_EQ(p.As<Plain>()->x, 5);
  EXPECT_EQ(p, q);
}

// Keys are equal only when both type and value match. A string literal and a std::string with the
// same characters count as equal.
TEST(AnyKeyEquality, SameTypeAndValue) {
  EXPECT_EQ(AnyKey(1), AnyKey(1));
  EXPECT_NE(AnyKey(1), AnyKey(2));
  EXPECT_NE(AnyKey(std::int64_t{1}), AnyKey(std::int32_t{1}));
  EXPECT_EQ(AnyKey("name"), AnyKey(std::string("name")));
  EXPECT_NE(AnyKey("1"), AnyKey(1));
}

// A session that records what it is asked to send.
class RecordingSession : public Session {
 public:
  void Close() override {}
  std::int64_t ID() const override { return 0; }
  ombrix::Peer* Peer() const override { return nullptr; }
  // Raw returns the session itself, so code that casts the raw object sees this class.
  RawObject* Raw() override { return this; }
  void Send(const AnyMsg& msg) override { sent.push_back(msg); }
  std::vector<AnyMsg> sent;
};

// An event keeps its session, and both Send and Reply hand the message to that session's Send.
TEST(Events, SendAndReplyGoToTheEventsSession) {
  auto ses = std::make_shared<RecordingSession>();
  auto msg = AnyMsg::Make<SessionConnected>();
  RecvMsgEvent ev(ses, msg);
  EXPECT_EQ(ev.Session(), ses);
  EXPECT_EQ(ev.Message(), msg);
  auto reply = AnyMsg::Make<SessionAccepted>();
  ev.Send(reply);
  ev.Reply(reply);
  ASSERT_EQ(ses->sent.size(), 2u);
  EXPECT_EQ(ses->sent[0], reply);
  EXPECT_EQ(ses->sent[1], reply);

  SendMsgEvent out(ses, msg);
  EXPECT_EQ(out.Session(), ses);
  EXPECT_EQ(out.Message(), msg);
}

}  // namespace
}  // namespace ombrix
