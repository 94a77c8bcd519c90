// The "kcp.ltv" processor: messages travel inside KCP sessions as one packet
// per transport message, a length, a type (the message ID) and the value (the
// encoded message). All fields are little-endian:
//
//   offset 0  size   2 bytes  total packet length, these 4 header bytes included
//   offset 2  msgid  2 bytes  the message ID, its low 16 bits
//   offset 4  body            the message encoded by its registered codec
//
// The echo message {Msg:"goodjob", Ext:"4"} (ID 1001) travels as
// 10 00 E9 03 0A 07 67 6F 6F 64 6A 6F 62 12 01 34.
//
// The binder installs a KCPMessageTransmitter and the user callback itself:
// no hooker, no event queue, so events reach the callback on the peer's
// reading thread.
#pragma once

#include <any>
#include <cstddef>
#include <vector>

#include "ombrix/base/bytes.h"
#include "ombrix/base/error.h"
#include "ombrix/core/any_msg.h"
#include "ombrix/core/context_set.h"
#include "ombrix/core/event.h"
#include "ombrix/core/session.h"
#include "ombrix/core/transmitter.h"
#include "ombrix/proc/data_io.h"
#include "ombrix/proc/processor.h"

namespace ombrix::proc::kcp {

inline constexpr std::size_t packetHeaderSize = 4;
// The largest packet a receiver accepts, header included.
inline constexpr std::size_t maxPacketSize = 1472;

// Parses one packet into msg. A packet shorter than the header, one whose
// size field differs from its length, or one longer than maxPacketSize gives
// no message and no error. Otherwise the body is decoded by the type
// registered under msgid: an unregistered ID or a body the codec refuses gives
// no message and the codec layer's error ("msg not exists, '<id>'" for an
// unknown ID).
Error RecvPacket(ByteView pktData, AnyMsg& msg);

// Encodes msg with its registered codec (ctx passed through), frames it and
// writes the packet with one writer.WriteData. An encode failure is logged
// ("send message encode error: <error>"), returned, and nothing is written.
// The size is not checked: a packet over one transport message is cut by the
// transport and refused by the receiver.
Error sendPacket(DataWriter& writer, ContextSet* ctx, const AnyMsg& msg);

// The transmitter of "kcp.ltv". Stateless. It needs a session whose Raw()
// offers DataReader and which itself offers DataWriter and ContextSet; any
// other session is a programming error and raises FatalError.
class KCPMessageTransmitter final : public MessageTransmitter {
 public:
  // Parses the packet just read and writes the message-log receive line,
  // also when there is no message.
  Error OnRecvMessage(Session& ses, AnyMsg& msg) override;
  // Writes the message-log send line, then sendPacket.
  Error OnSendMessage(Session& ses, const AnyMsg& msg) override;
};

// The "kcp.ltv" binder: sets a KCPMessageTransmitter and userCallback on the
// bundle; the extra arguments are ignored. It is in the processor registry
// from the registry's first use.
void BindLTV(ProcessorBundle& bundle, EventCallback userCallback, const std::vector<std::any>& args);

}  // namespace ombrix::proc::kcp
