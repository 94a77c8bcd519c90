// The codec registry and the two operations the packet layer calls for every
// message: EncodeMessage (record found by the message's type) and
// DecodeMessage (record found by ID, decoded into a fresh instance).
//
// The built-in codecs "protobuf" and "binary" are present from the first use of
// the registry; codecs of one's own are registered at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "ombrix/base/bytes.h"
#include "ombrix/base/error.h"
#include "ombrix/core/any_msg.h"
#include "ombrix/core/codec.h"
#include "ombrix/core/context_set.h"
#include "ombrix/core/message_meta.h"

namespace ombrix {

// Registers c for the life of the process and returns it. A name already
// taken raises FatalError "duplicate codec: <name>".
const Codec* RegisterCodec(std::unique_ptr<Codec> c);

// The first codec registered under exactly this name, or nullptr.
const Codec* GetCodec(std::string_view name);

// The codec registered under name. Missing, it raises FatalError with a hint
// naming the module that provides the codec:
//   "codec not found '<name>'\ntry to add code below:\nimport (\n  _ \"<module>\"\n)\n\n"
const Codec* MustGetCodec(std::string_view name);

struct EncodeResult {
  MessageMeta* meta = nullptr;  // nullptr when msg's type is not registered
  Error err;
};

// Encodes msg with its record's codec into out (its content is replaced).
// An unregistered message gives Error("msg not exists", msg); a codec failure
// gives the record and the codec's error unchanged. Once done with out, hand
// it back through FreeCodecResource(meta->Codec, out, ctx).
EncodeResult EncodeMessage(const AnyMsg& msg, ContextSet* ctx, Bytes& out);

struct DecodeResult {
  AnyMsg msg;                   // empty on failure
  MessageMeta* meta = nullptr;  // nullptr when the ID is not registered
  Error err;
};

// Makes a fresh instance of the type registered under msgid and decodes data
// into it. An unregistered ID gives Error("msg not exists", msgid); a codec
// failure gives the record and the codec's error unchanged.
DecodeResult DecodeMessage(std::int64_t msgid, ByteView data);

// Lets codec take back what an encoded value holds, when it is a CodecRecycler.
void FreeCodecResource(const Codec* codec, Bytes& data, ContextSet* ctx);

}  // namespace ombrix
