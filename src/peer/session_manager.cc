/*
 * Tracks live sessions by a numeric ID that it assigns on Add, alongside an atomic count. The map
 * is guarded by a shared mutex. VisitSession and CloseAllSession work on a snapshot, so callbacks
 * may add or remove sessions.
 */
#include "ombrix/peer/session_manager.h"

#include <mutex>
#include <utility>
#include <vector>

#include "ombrix/base/fatal.h"

namespace ombrix::peer {

void CoreSessionManager::Add(SessionPtr ses) {
  // The ID is one past the counter's previous value, so IDs rise by one per Add and none is
  // reused.
  std::int64_t id = sesIDGen_.fetch_add(1) + 1;
  count_.fetch_add(1);
  auto* setter = dynamic_cast<SessionIDSetter*>(ses.get());
  if (setter == nullptr) Fatal("session manager: session does not offer SetID");
  setter->SetID(id);
  std::unique_lock lock(mu_);
  sesById_[id] = std::move(ses);
}

void CoreSessionManager::Remove(const Session& ses) {
  {
    std::unique_lock lock(mu_);
    sesById_.erase(ses.ID());
  }
  count_.fetch_sub(1);
}

SessionPtr CoreSessionManager::GetSession(std::int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = sesById_.find(id);
  return it == sesById_.end() ? nullptr : it->second;
}

void CoreSessionManager::VisitSession(
    const std::function<bool(const SessionPtr&)>& callback) const {
  // Copy out under the lock and call back without it, so the callback may
  // change this manager.
  std::vector<SessionPtr> snapshot;
  {
    std::shared_lock lock(mu_);
    snapshot.reserve(sesById_.size());
    for (const auto& [id, ses] : sesById_) snapshot.push_back(ses);
  }
  for (const SessionPtr& ses : snapshot) {
    // Returning false from the callback ends the walk early.
    if (!callback(ses)) return;
  }
}

void CoreSessionManager::CloseAllSession() const {
  VisitSession([](const SessionPtr& ses) {
    ses->Close();
    return true;
  });
}

}  // namespace ombrix::peer
