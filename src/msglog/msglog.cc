/*
 * Keeps a process-wide message-log filter and writes one debug line for each sent or received
 * message that passes it. The mode sits behind its own shared mutex and each ID list guards
 * itself, so readers of one never wait on writers of the other. WriteRecvLogger and
 * WriteSendLogger share writeLine, which asks the debug logger first, then the filter through
 * IsMsgLogValid, and only then formats the line.
 */
#include "ombrix/msglog/msglog.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "ombrix/base/fatal.h"
#include "ombrix/core/message_meta.h"
#include "ombrix/core/peer.h"
#include "ombrix/log/log.h"

namespace ombrix::msglog {
namespace {

// A set of message IDs that many threads may test at once under a shared lock, while Add, Remove
// and Clear take the lock exclusively.
class MsgIDSet {
 public:
  void Add(std::int64_t id) {
    std::unique_lock lock(mu_);
    ids_.insert(id);
  }
  void Remove(std::int64_t id) {
    std::unique_lock lock(mu_);
    ids_.erase(id);
  }
  void Clear() {
    std::unique_lock lock(mu_);
    ids_.clear();
  }
  bool Contains(std::int64_t id) const {
    std::shared_lock lock(mu_);
    return ids_.contains(id);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::int64_t> ids_;
};

struct FilterState {
  std::shared_mutex currMsgLogModeGuard;
  MsgLogMode currMsgLogMode = MsgLogModeShowAll;
  MsgIDSet blackListByMsgID;
  MsgIDSet whiteListByMsgID;
};

FilterState& state() {
  // Created on first use, so the filter works even when it is called during the static
  // initialisation of other files.
  static FilterState s;
  return s;
}

MsgIDSet& listOf(MsgIDList list) {
  return list == MsgIDList::Black ? state().blackListByMsgID : state().whiteListByMsgID;
}

enum class Direction { Recv, Send };

void writeLine(Direction dir, std::string_view protocol, Session& ses, AnyMsg msg) {
  // A line the logger would drop is not composed, nor even filtered.
  auto* lg = log::mLog();
  if (lg == nullptr || !lg->Enabled(logs::LevelDebug)) return;
  // A message that carries another is logged, and filtered, as the carried one.
  if (AnyMsg carried = msg.Carried()) msg = std::move(carried);
  if (!IsMsgLogValid(MessageToID(msg))) return;

  // Only the peer's name is needed, but a peer without PeerProperty stops the process.
  auto* prop = dynamic_cast<PeerProperty*>(ses.Peer());
  if (prop == nullptr) Fatal("message log: the session's peer does not offer PeerProperty");
  std::string peerName = prop->Name();
  std::int64_t sesID = ses.ID();
  std::int64_t size = MessageSize(msg);
  std::string_view name = MessageToName(msg);
  std::string text = MessageToString(msg);
  if (dir == Direction::Recv) {
    log::Debug("#{}.recv({})@{} len: {} {} | {}", protocol, peerName, sesID, size, name, text);
  } else {
    log::Debug("#{}.send({})@{} len: {} {} | {}", protocol, peerName, sesID, size, name, text);
  }
}

}  // namespace

MsgLogMode GetCurrMsgLogMode() {
  std::shared_lock lock(state().currMsgLogModeGuard);
  return state().currMsgLogMode;
}

void SetCurrMsgLogMode(MsgLogMode mode) {
  std::unique_lock lock(state().currMsgLogModeGuard);
  state().currMsgLogMode = mode;
}

void AddMsgLogID(MsgIDList list, std::int64_t msgid) {
  listOf(list).Add(msgid);
}
void RemoveMsgLogID(MsgIDList list, std::int64_t msgid) {
  listOf(list).Remove(msgid);
}
void ClearMsgLogIDs(MsgIDList list) {
  listOf(list).Clear();
}

bool IsMsgLogValid(std::int64_t msgid) {
  // For example, in white-list mode with an empty list every ID is refused, and in black-list mode
  // with an empty list every ID passes; ShowAll and any other mode pass everything.
  switch (GetCurrMsgLogMode()) {
    case MsgLogModeMute:
      return false;
    case MsgLogModeBlackList:
      return !state().blackListByMsgID.Contains(msgid);
    case MsgLogModeWhiteList:
      return state().whiteListByMsgID.Contains(msgid);
    default:
      return true;
  }
}

void WriteRecvLogger(std::string_view protocol, Session& ses, const AnyMsg& msg) {
  writeLine(Direction::Recv, protocol, ses, msg);
}

void WriteSendLogger(std::string_view protocol, Session& ses, const AnyMsg& msg) {
  writeLine(Direction::Send, protocol, ses, msg);
}

}  // namespace ombrix::msglog
