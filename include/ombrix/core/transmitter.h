// MessageTransmitter: the byte-level half of a processor.
#pragma once

#include "ombrix/base/error.h"
#include "ombrix/core/any_msg.h"
#include "ombrix/core/session.h"

namespace ombrix {

class MessageTransmitter {
 public:
  virtual ~MessageTransmitter() = default;
  // Turns the data the session has just read into one message. An empty msg
  // with no error means there is nothing to deliver.
  virtual Error OnRecvMessage(Session& ses, AnyMsg& msg) = 0;
  // Encodes msg and writes it to the session.
  virtual Error OnSendMessage(Session& ses, const AnyMsg& msg) = 0;
};

}  // namespace ombrix
