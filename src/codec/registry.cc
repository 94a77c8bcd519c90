/*
 * Keeps a process-wide list of codecs found by name, and encodes or decodes messages with the
 * codec their message record names. The list is built once, on first use, with the protobuf and
 * binary codecs already in it; RegisterCodec adds more and aborts on a repeated name.
 * EncodeMessage and DecodeMessage look up the MessageMeta by message or by ID and hand the work to
 * its Codec. FreeCodecResource returns buffers only to codecs that also implement CodecRecycler.
 */
#include "ombrix/codec/registry.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "ombrix/base/fatal.h"
#include "ombrix/codec/binary/binary_codec.h"
#include "ombrix/codec/protobuf/protobuf_codec.h"

namespace ombrix {

namespace {

class CodecList {
 public:
  // The process-wide list, built on first use with the built-in codecs in it.
  static CodecList& Global() {
    // Function-local static initialization runs once, even when the first calls race, so the
    // built-in codecs are added exactly once.
    static CodecList* list = [] {
      auto* built = new CodecList;  // never destroyed: codecs outlive every task
      built->Add(std::make_unique<codec::ProtobufCodec>());
      built->Add(std::make_unique<codec::BinaryCodec>());
      return built;
    }();
    return *list;
  }

  const Codec* Add(std::unique_ptr<Codec> c) {
    // Find is a linear scan by name, so registering a second "binary" codec aborts before it is
    // stored.
    if (Find(c->Name())) Fatal("duplicate codec: " + std::string(c->Name()));
    registedCodecs_.push_back(std::move(c));
    // The pointer stays valid after later pushes, because the vector moves only the unique_ptr and
    // not the codec it owns.
    return registedCodecs_.back().get();
  }

  const Codec* Find(std::string_view name) const {
    for (const auto& c : registedCodecs_) {
      if (c->Name() == name) return c.get();
    }
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<Codec>> registedCodecs_;
};

// The module to link so that the named codec registers itself.
std::string_view CodecModuleHint(std::string_view name) {
  struct Row {
    std::string_view name, module;
  };
  static constexpr Row kHints[] = {
      {"json", "ombrix/codec/json"},           {"binary", "ombrix/codec/binary"},
      {"protobuf", "ombrix/codec/protobuf"},   {"httpjson", "ombrix/codec/httpjson"},
      {"quillpack", "ombrix/codec/quillpack"},
  };
  for (const Row& r : kHints) {
    if (r.name == name) return r.module;
  }
  // Names not in the table get this placeholder path in the hint.
  return "package/to/your/codec";
}

}  // namespace

const Codec* RegisterCodec(std::unique_ptr<Codec> c) {
  return CodecList::Global().Add(std::move(c));
}

const Codec* GetCodec(std::string_view name) {
  return CodecList::Global().Find(name);
}

const Codec* MustGetCodec(std::string_view name) {
  if (const Codec* c = GetCodec(name)) return c;
  // Fatal does not return here, so no codec pointer is needed after it.
  Fatal(fmt::format("codec not found '{}'\ntry to add code below:\nimport (\n  _ \"{}\"\n)\n\n",
                    name, CodecModuleHint(name)));
}

EncodeResult EncodeMessage(const AnyMsg& msg, ContextSet* ctx, Bytes& out) {
  MessageMeta* meta = MessageMetaByMsg(msg);
  if (!meta) {
    out.clear();
    // Out is emptied on every failure, so a caller never sends a partial encoding.
    return {nullptr, Error("msg not exists", msg)};
  }
  Error err = meta->Codec->Encode(msg, ctx, out);
  if (err) out.clear();
  // The meta is returned even when encoding fails, so the caller still knows the message type.
  return {meta, std::move(err)};
}

DecodeResult DecodeMessage(std::int64_t msgid, ByteView data) {
  MessageMeta* meta = MessageMetaByID(msgid);
  if (!meta) return {AnyMsg(), nullptr, Error("msg not exists", msgid)};
  AnyMsg msg = meta->NewType();
  // A decode failure discards the half-filled message but still returns the meta that was found.
  if (Error err = meta->Codec->Decode(data, msg)) return {AnyMsg(), meta, std::move(err)};
  return {std::move(msg), meta, Error()};
}

void FreeCodecResource(const Codec* codec, Bytes& data, ContextSet* ctx) {
  // A codec that is not a CodecRecycler ignores the call.
  if (const auto* recycler = dynamic_cast<const CodecRecycler*>(codec)) recycler->Free(data, ctx);
}

}  // namespace ombrix
