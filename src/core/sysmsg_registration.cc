// Start-up registration of the system messages: each gets the "binary" codec
// and the 16-bit hash of its full name as its ID.
#include "core/message_index.h"
#include "ombrix/codec/registry.h"
#include "ombrix/core/sysmsg.h"
#include "ombrix/util/string_hash.h"

namespace ombrix::detail {

namespace {

template <class T>
void RegisterSystemMessage(MessageIndex& index) {
  const Codec* binary = MustGetCodec("binary");
  const MessageType& type = MessageTypeOf<T>();
  index.Add(std::make_unique<MessageMeta>(binary, type,
                                          static_cast<std::int64_t>(StringHash(type.FullName()))));
}

}  // namespace

void RegisterSystemMessages(MessageIndex& index) {
  RegisterSystemMessage<SessionAccepted>(index);
  RegisterSystemMessage<SessionConnected>(index);
  RegisterSystemMessage<SessionConnectError>(index);
  RegisterSystemMessage<SessionClosed>(index);
  RegisterSystemMessage<SessionCloseNotify>(index);
  RegisterSystemMessage<SessionInit>(index);
}

}  // namespace ombrix::detail
