// CoreSessionManager: numbers a peer's sessions and keeps them by number, so
// the peer can find, count, visit and close them. Safe for use from any task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <unordered_map>

#include "ombrix/core/session.h"

namespace ombrix::peer {

// The extra operation of a session that can be numbered: it stores the number
// that its ID() then returns.
class SessionIDSetter {
 public:
  virtual ~SessionIDSetter() = default;
  virtual void SetID(std::int64_t id) = 0;
};

class CoreSessionManager {
 public:
  // The next session added gets base + 1 (the first one gets 1 by default).
  void SetIDBase(std::int64_t base) { sesIDGen_.store(base); }

  // Numbers ses and stores it under its number. A session that does not offer
  // SessionIDSetter is a programming error and raises FatalError.
  void Add(SessionPtr ses);

  // Forgets the session stored under ses.ID(). The count is lowered even when
  // nothing was stored under that number.
  void Remove(const Session& ses);

  // The session stored under id, or nullptr.
  SessionPtr GetSession(std::int64_t id) const;

  // Calls callback once for each stored session, in no particular order, until
  // it returns false. No lock is held during the calls, so the callback may
  // add, remove or close sessions; each session present throughout the visit
  // is visited exactly once.
  void VisitSession(const std::function<bool(const SessionPtr&)>& callback) const;

  // Closes every stored session.
  void CloseAllSession() const;

  // The number of sessions added and not yet removed.
  int Count() const { return static_cast<int>(count_.load()); }
  int SessionCount() const { return Count(); }

 private:
  mutable std::shared_mutex mu_;  // guards sesById_
  std::unordered_map<std::int64_t, SessionPtr> sesById_;
  std::atomic<std::int64_t> sesIDGen_{0};
  std::atomic<std::int64_t> count_{0};
};

}  // namespace ombrix::peer
