/*
 * Implements the Protocol Buffers codec and a process-wide registry of proto file descriptors and
 * message types. Encode sizes the output to the message's wire size and marshals into it, and
 * Decode resets the message and unmarshals it. WireOf treats any message without a registered
 * proto wire as fatal. RegisterProtoFile inflates a gzip descriptor, hands the raw bytes to the
 * protobuf runtime and records the compressed view by file name. A single mutex guards both maps,
 * so registration and lookup can come from any thread.
 */
#include "ombrix/codec/protobuf/protobuf_codec.h"

#include <list>
#include <map>
#include <mutex>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "ombrix/base/fatal.h"
#include "ombrix/core/message_meta.h"

namespace ombrix::codec {

namespace {

const ProtoWire& WireOf(const AnyMsg& msg) {
  const MessageMeta* meta = MessageMetaByMsg(msg);
  if (!meta || !meta->Type->proto) {
    Fatal(std::string("protobuf codec: not a registered Protocol Buffers message: ") +
          (meta ? meta->FullName() : std::string(msg.Type().name())));
  }
  return *meta->Type->proto;
}

// Inflates a gzip stream; nothing on failure.
std::string Gunzip(ByteView gz) {
  google::protobuf::io::ArrayInputStream in(gz.data(), static_cast<int>(gz.size()));
  google::protobuf::io::GzipInputStream unzip(&in, google::protobuf::io::GzipInputStream::GZIP);
  std::string out;
  const void* chunk;
  int n;
  while (unzip.Next(&chunk, &n))
    out.append(static_cast<const char*>(chunk), static_cast<std::size_t>(n));
  // A truncated or corrupt stream stops before the stream end, and its partial output is
  // discarded, so callers see only an empty string.
  return unzip.ZlibErrorCode() == 1 /* Z_STREAM_END */ ? out : std::string();
}

struct ProtoRegistry {
  std::mutex mu;  // registration may come from static initialisers of any unit
  // Keys use std::less<> so that find and contains accept a string_view without building a
  // std::string.
  std::map<std::string, ByteView, std::less<>> files;
  std::map<std::string, const MessageType*, std::less<>> types;
  // A list is used because emplace_back never moves earlier elements, so pointers held by the
  // runtime stay valid.
  std::list<std::string> descriptors;  // uncompressed, referred to by the runtime

  static ProtoRegistry& Global() {
    static ProtoRegistry* r = new ProtoRegistry;  // outlives every user
    return *r;
  }
};

}  // namespace

Error ProtobufCodec::Encode(const AnyMsg& msg, ContextSet* /*ctx*/, Bytes& out) const {
  const ProtoWire& wire = WireOf(msg);
  // out is resized to the exact wire size first, so marshal fills it without growing it.
  out.resize(wire.size(msg.Get()));
  wire.marshal(msg.Get(), out);
  return Error();
}

Error ProtobufCodec::Decode(ByteView data, const AnyMsg& msg) const {
  return WireOf(msg).reset_and_unmarshal(msg.Get(), data);
}

void RegisterProtoFile(std::string_view fileName, ByteView gz) {
  auto& r = ProtoRegistry::Global();
  std::lock_guard lock(r.mu);
  // The duplicate check comes before decompression, so a repeated name fails fast and nothing is
  // added to the runtime.
  if (r.files.contains(fileName)) Fatal("duplicate proto file: " + std::string(fileName));
  std::string raw = Gunzip(gz);
  // An empty result covers both a failed inflate and a descriptor that inflates to nothing; either
  // is fatal.
  if (raw.empty()) Fatal("proto file descriptor does not decompress: " + std::string(fileName));
  // The runtime keeps a pointer to the descriptor bytes: they live as long as the registry.
  const std::string& kept = r.descriptors.emplace_back(std::move(raw));
  google::protobuf::DescriptorPool::InternalAddGeneratedFile(kept.data(), static_cast<int>(kept.size()));
  // Only the caller's compressed view is stored, not a copy, so those bytes must stay alive for
  // ProtoFileDescriptor to return them.
  r.files.emplace(fileName, gz);
}

ByteView ProtoFileDescriptor(std::string_view fileName) {
  auto& r = ProtoRegistry::Global();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(fileName);
  return it == r.files.end() ? ByteView() : it->second;
}

void RegisterProtoType(std::string_view typeName, const MessageType& type) {
  auto& r = ProtoRegistry::Global();
  std::lock_guard lock(r.mu);
  // emplace leaves the first registration in place, and a second registration of the same name is
  // fatal.
  if (!r.types.emplace(std::string(typeName), &type).second) {
    Fatal("duplicate proto type: " + std::string(typeName));
  }
}

const MessageType* ProtoTypeByName(std::string_view typeName) {
  auto& r = ProtoRegistry::Global();
  std::lock_guard lock(r.mu);
  auto it = r.types.find(typeName);
  return it == r.types.end() ? nullptr : it->second;
}

}  // namespace ombrix::codec
