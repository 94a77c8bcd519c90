// DataReader and DataWriter: the one-operation interfaces through which packet
// transmitters reach a session's raw packets. A transmitter finds the reader on
// the session's Raw() object and the writer on the session itself:
//
//   auto* r = dynamic_cast<proc::DataReader*>(ses.Raw());
//   auto* w = dynamic_cast<proc::DataWriter*>(&ses);
#pragma once

#include "ombrix/base/bytes.h"

namespace ombrix::proc {

class DataReader {
 public:
  virtual ~DataReader() = default;
  // The packet most recently read; valid until the session's next read.
  virtual ByteView ReadData() const = 0;
};

class DataWriter {
 public:
  virtual ~DataWriter() = default;
  // Writes data as one transport message. Failures are not reported.
  virtual void WriteData(ByteView data) = 0;
};

}  // namespace ombrix::proc
