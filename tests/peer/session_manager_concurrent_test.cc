/*
 * Runs the session manager from several threads at once. Adds, removes, counts and visits overlap,
 * and afterwards numbering, lookup and the count must still be exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "ombrix/peer/session_manager.h"
#include "peer/fakes.h"

namespace ombrix::peer {
namespace {

using ombrix::testing::FakeSession;

// Four workers add 500 sessions each and remove the even-indexed half right away, so 4 * 500 / 2 =
// 1000 remain, each with a distinct number. Meanwhile a visitor thread closes whatever it sees and
// reads the count.
TEST(CoreSessionManagerConcurrent, ParallelAddRemoveAndVisitKeepNumbersUniqueAndCountExact) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  CoreSessionManager m;
  std::atomic<bool> stop{false};
  std::thread visitor([&] {
    while (!stop.load()) {
      m.VisitSession([&](const SessionPtr& ses) {
        ses->Close();  // calls back into nothing of the manager, under no lock
        return true;
      });
      (void)m.Count();
    }
  });

  std::vector<std::vector<std::shared_ptr<FakeSession>>> kept(kThreads);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto ses = std::make_shared<FakeSession>();
        m.Add(ses);
        if (i % 2 == 0) {
          m.Remove(*ses);
        } else {
          kept[t].push_back(ses);
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The visitor stops only after every worker has joined, so all adds and removes overlapped with
  // visits.
  stop.store(true);
  visitor.join();

  std::set<std::int64_t> ids;
  for (auto& list : kept) {
    for (auto& ses : list) {
      EXPECT_TRUE(ids.insert(ses->ID()).second) << "number given twice: " << ses->ID();
      EXPECT_EQ(m.GetSession(ses->ID()), ses);
    }
  }
  EXPECT_EQ(m.Count(), kThreads * kPerThread / 2);
  int visited = 0;
  m.VisitSession([&](const SessionPtr&) {
    ++visited;
    return true;
  });
  EXPECT_EQ(visited, kThreads * kPerThread / 2);
}

// The visit runs on another thread and removes each session from inside its own callback. The
// visit must finish without deadlock and leave nothing stored.
TEST(CoreSessionManagerConcurrent, VisitorMayRemoveWhatItVisits) {
  CoreSessionManager m;
  std::vector<std::shared_ptr<FakeSession>> all;
  for (int i = 0; i < 100; ++i) {
    all.push_back(std::make_shared<FakeSession>());
    m.Add(all.back());
  }
  std::thread a([&] {
    m.VisitSession([&](const SessionPtr& ses) {
      m.Remove(*ses);
      return true;
    });
  });
  a.join();
  EXPECT_EQ(m.Count(), 0);
  EXPECT_EQ(m.GetSession(1), nullptr);
}

}  // namespace
}  // namespace ombrix::peer
