/*
 * Covers the session manager on one thread. Add gives each session the next number after the base
 * and stores it, GetSession looks a number up, and Remove forgets it. VisitSession walks the
 * stored sessions until the callback returns false. The count moves with Add and Remove separately
 * from what is stored, as the never-added case shows.
 */
#include "ombrix/peer/session_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "ombrix/base/fatal.h"
#include "peer/fakes.h"

namespace ombrix::peer {
namespace {

using ombrix::testing::FakeSession;
using ombrix::testing::UnnumberedSession;

// Makes n fake sessions and adds them in order, so with the default base element i gets number i +
// 1.
std::vector<std::shared_ptr<FakeSession>> AddSessions(CoreSessionManager& m, int n) {
  std::vector<std::shared_ptr<FakeSession>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_shared<FakeSession>());
    m.Add(out.back());
  }
  return out;
}

TEST(CoreSessionManager, NumbersFromOneByDefault) {
  CoreSessionManager m;
  auto s = AddSessions(m, 2);
  EXPECT_EQ(s[0]->ID(), 1);
  EXPECT_EQ(s[1]->ID(), 2);
  EXPECT_EQ(m.Count(), 2);
  EXPECT_EQ(m.SessionCount(), 2);
  EXPECT_EQ(m.GetSession(1), s[0]);
  EXPECT_EQ(m.GetSession(2), s[1]);
  EXPECT_EQ(m.GetSession(3), nullptr);
}

// With base 1000 the first two sessions get 1001 and 1002.
TEST(CoreSessionManager, SetIDBaseStartsTheNextNumberAfterIt) {
  CoreSessionManager m;
  m.SetIDBase(1000);
  auto s = AddSessions(m, 2);
  EXPECT_EQ(s[0]->ID(), 1001);
  EXPECT_EQ(s[1]->ID(), 1002);
  EXPECT_EQ(m.GetSession(1001), s[0]);
}

TEST(CoreSessionManager, RemoveForgetsTheSessionAndLowersTheCount) {
  CoreSessionManager m;
  auto s = AddSessions(m, 2);
  m.Remove(*s[0]);
  EXPECT_EQ(m.GetSession(1), nullptr);
  EXPECT_EQ(m.GetSession(2), s[1]);
  EXPECT_EQ(m.Count(), 1);
}

// Remove lowers the count even for a session that was never added, taking it to -1. The next Add
// brings it back to 0, and lookup of the new session still works.
TEST(CoreSessionManager, RemoveOfANeverAddedSessionStillLowersTheCount) {
  CoreSessionManager m;
  FakeSession stranger;
  stranger.SetID(77);
  m.Remove(stranger);
  EXPECT_EQ(m.Count(), -1);
  auto s = AddSessions(m, 1);
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.GetSession(1), s[0]);
}

// A session that cannot take a number is rejected by Add as fatal.
TEST(CoreSessionManager, AddingASessionWithoutSetIDIsFatal) {
  CoreSessionManager m;
  EXPECT_THROW(m.Add(std::make_shared<UnnumberedSession>()), FatalError);
}

// Returning false after the first session ends the walk, so only one of the five is visited.
TEST(CoreSessionManager, VisitStopsWhenTheCallbackReturnsFalse) {
  CoreSessionManager m;
  AddSessions(m, 5);
  int visits = 0;
  m.VisitSession([&](const SessionPtr&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);
}

TEST(CoreSessionManager, VisitOfAnEmptyManagerCallsNothing) {
  CoreSessionManager m;
  int visits = 0;
  m.VisitSession([&](const SessionPtr&) {
    ++visits;
    return true;
  });
  EXPECT_EQ(visits, 0);
}

// The first callback removes sessions 5 and 6 and adds 7 and 8 mid-visit, so the count ends at 6 -
// 2 + 2 = 6. The changed sessions may or may not be seen, but none may be seen twice.
TEST(CoreSessionManager, CallbackMayChangeTheManagerDuringTheVisit) {
  CoreSessionManager m;
  auto s = AddSessions(m, 6);
  std::map<std::int64_t, int> seen;
  bool mutated = false;
  m.VisitSession([&](const SessionPtr& ses) {
    ++seen[ses->ID()];
    if (!mutated) {
      mutated = true;
      // Remove sessions 5 and 6 (perhaps the one being visited) and add two
      // new ones while the visit runs.
      m.Remove(*s[4]);
      m.Remove(*s[5]);
      AddSessions(m, 2);
      ses->Close();
    }
    return true;
  });
  // Sessions 1 to 4 were present throughout and each was visited exactly
  // once; nothing was visited twice.
  for (std::int64_t id = 1; id <= 4; ++id) EXPECT_EQ(seen[id], 1) << id;
  for (const auto& [id, n] : seen) EXPECT_LE(n, 1) << id;
  EXPECT_EQ(m.Count(), 6);
}

// Every session is closed exactly once, and all stay stored.
TEST(CoreSessionManager, CloseAllSessionClosesEverySessionOnce) {
  CoreSessionManager m;
  auto s = AddSessions(m, 4);
  m.CloseAllSession();
  for (auto& ses : s) EXPECT_EQ(ses->Closed(), 1);
  // Closing does not remove: that is the peer's business.
  EXPECT_EQ(m.Count(), 4);
}

}  // namespace
}  // namespace ombrix::peer
