/*
 * Frames messages for the kcp transport as a 16-bit total size, a 16-bit message ID and the
 * encoded body, with both fields little-endian. OnSendMessage logs, encodes and writes a framed
 * packet. OnRecvMessage takes the session's raw bytes, unframes and decodes them, then logs.
 * BindLTV installs this transmitter on a bundle.
 */
#include "ombrix/proc/kcp/ltv.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "ombrix/base/fatal.h"
#include "ombrix/codec/registry.h"
#include "ombrix/log/log.h"
#include "ombrix/msglog/msglog.h"

namespace ombrix::proc::kcp {

namespace {

std::uint16_t readU16(const std::uint8_t* p) {
  // Low byte first: the bytes 0x0A, 0x00 read as 10.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

void writeU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

Error RecvPacket(ByteView pktData, AnyMsg& msg) {
  msg = AnyMsg();
  // A packet that is short, whose size field disagrees with its length, or that is too long gives
  // an empty message and no error, so it is skipped without notice.
  if (pktData.size() < packetHeaderSize) return {};
  const std::size_t size = readU16(pktData.data());
  if (size != pktData.size() || size > maxPacketSize) return {};
  const std::uint16_t msgid = readU16(pktData.data() + 2);
  DecodeResult got = DecodeMessage(msgid, pktData.subspan(packetHeaderSize));
  if (got.err) return std::move(got.err);
  msg = std::move(got.msg);
  return {};
}

Error sendPacket(DataWriter& writer, ContextSet* ctx, const AnyMsg& msg) {
  // The encoded body goes into a buffer each thread reuses, so a send
  // allocates only its packet.
  thread_local Bytes body;
  EncodeResult enc = EncodeMessage(msg, ctx, body);
  if (enc.err) {
    log::Error("send message encode error: {}", enc.err.Text());
    return std::move(enc.err);
  }
  // The size field wraps like the 16-bit field it is; a packet that long is
  // refused by the receiver anyway.
  Bytes pkt(packetHeaderSize + body.size());
  // The size counts the header too; a 70000-byte packet is stored as 4464.
  writeU16(pkt.data(), static_cast<std::uint16_t>(pkt.size()));
  writeU16(pkt.data() + 2, static_cast<std::uint16_t>(enc.meta->ID));
  std::copy(body.begin(), body.end(), pkt.begin() + packetHeaderSize);
  writer.WriteData(pkt);
  // Codec resources are released only after the copy into the packet, since the body is read until
  // then.
  FreeCodecResource(enc.meta->Codec, body, ctx);
  if (body.capacity() > 2 * maxPacketSize) Bytes().swap(body);  // keep no rare giant
  return {};
}

Error KCPMessageTransmitter::OnRecvMessage(Session& ses, AnyMsg& msg) {
  auto* reader = dynamic_cast<DataReader*>(ses.Raw());
  if (reader == nullptr) Fatal("kcp.ltv: the session's raw object offers no ReadData");
  Error err = RecvPacket(reader->ReadData(), msg);
  // Logged after decoding, whether or not decoding succeeded.
  msglog::WriteRecvLogger("kcp", ses, msg);
  return err;
}

Error KCPMessageTransmitter::OnSendMessage(Session& ses, const AnyMsg& msg) {
  auto* writer = dynamic_cast<DataWriter*>(&ses);
  auto* ctx = dynamic_cast<ContextSet*>(&ses);
  if (writer == nullptr || ctx == nullptr) {
    Fatal("kcp.ltv: the session offers no WriteData or no ContextSet");
  }
  msglog::WriteSendLogger("kcp", ses, msg);
  return sendPacket(*writer, ctx, msg);
}

// Extra binding arguments are ignored.
void BindLTV(ProcessorBundle& bundle, EventCallback userCallback, const std::vector<std::any>&) {
  bundle.SetTransmitter(std::make_shared<KCPMessageTransmitter>());
  bundle.SetCallback(std::move(userCallback));
}

}  // namespace ombrix::proc::kcp
