// The message log: one Debug line through the framework logger for every
// message a transmitter receives or sends, unless the process-wide filter by
// message ID holds it back.
//
//   #kcp.send(server)@0 len: 12 EchoAck | Msg:"hello"
//
// Lines read "#<protocol>.<recv|send>(<peer name>)@<session ID> len: <encoded
// size> <type name> | <text form>". A message that is a wrapper carrying
// another (ombrix::CarriesMessage: it has `AnyMsg Message() const`) is logged
// as the message it carries. Safe to call from any number of tasks.
#pragma once

#include <cstdint>
#include <string_view>

#include "ombrix/core/any_msg.h"
#include "ombrix/core/session.h"

namespace ombrix::msglog {

enum MsgLogMode : int {
  MsgLogModeShowAll = 0,    // every message is logged (the mode at start-up)
  MsgLogModeMute = 1,       // no message is logged
  MsgLogModeBlackList = 2,  // all but the IDs of the black list
  MsgLogModeWhiteList = 3,  // only the IDs of the white list
};                          // any other value behaves like MsgLogModeShowAll

MsgLogMode GetCurrMsgLogMode();
void SetCurrMsgLogMode(MsgLogMode mode);

// The two ID lists, both empty at start-up. Each is a concurrent set.
enum class MsgIDList { Black, White };
void AddMsgLogID(MsgIDList list, std::int64_t msgid);
void RemoveMsgLogID(MsgIDList list, std::int64_t msgid);
void ClearMsgLogIDs(MsgIDList list);

// Whether a message with this ID is logged under the current mode.
bool IsMsgLogValid(std::int64_t msgid);

// Write the line for a message received or sent on ses over protocol ("kcp").
// The session's peer must offer PeerProperty (a programming error otherwise,
// raised as FatalError). A null or unregistered message is logged with ID 0
// for the filter, size 0, an empty name and an empty text.
void WriteRecvLogger(std::string_view protocol, Session& ses, const AnyMsg& msg);
void WriteSendLogger(std::string_view protocol, Session& ses, const AnyMsg& msg);

}  // namespace ombrix::msglog
