// RecvPacket on arbitrary bytes, with the echo message and the system messages
// registered. Short, inconsistent and oversized packets give no message and
// no error; no input crashes or reads past its end. A message that decodes
// frames again into a packet that decodes to the same type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ombrix/proc/kcp/ltv.h"

namespace {

struct Capture : ombrix::proc::DataWriter {
  void WriteData(ombrix::ByteView d) override { pkt.assign(d.begin(), d.end()); }
  ombrix::Bytes pkt;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix::proc::kcp;
  ombrix::ByteView in(data, size);
  ombrix::AnyMsg msg;
  ombrix::Error err = RecvPacket(in, msg);
  const bool wellFormed = size >= packetHeaderSize && size <= maxPacketSize &&
                          static_cast<std::size_t>(data[0] | (data[1] << 8)) == size;
  if (!wellFormed && (msg || err)) std::abort();
  if (err && msg) std::abort();
  if (!msg) return 0;

  Capture w;
  if (sendPacket(w, nullptr, msg)) std::abort();
  if (w.pkt.size() > maxPacketSize) return 0;  // re-encoding may grow a message
  ombrix::AnyMsg again;
  if (RecvPacket(w.pkt, again) || !again || again.Type() != msg.Type()) std::abort();
  return 0;
}
