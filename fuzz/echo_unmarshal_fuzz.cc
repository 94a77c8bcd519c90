// The echo message's parser on arbitrary bytes: no crash, no read past the
// input, and whatever it accepts re-encodes to something it reads back alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proto/echo_ack.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  proto::EchoAck m;
  if (m.Unmarshal(ombrix::ByteView(data, size))) return 0;
  proto::EchoAck again;
  if (again.Unmarshal(m.Marshal()) || again.Msg != m.Msg || again.Ext != m.Ext) std::abort();
  return 0;
}
