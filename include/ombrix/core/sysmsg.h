// The system messages by which a peer tells the application about session
// life, and the close reason. Their full names ("ombrix.SessionConnected", ...)
// are used for registration and logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ombrix/binenc/binary.h"

namespace ombrix {

enum class CloseReason : std::int32_t { IO = 0, Manual = 1 };

// "IO", "Manual", or "Unknown" for any other value.
std::string_view ToString(CloseReason r);

#define OMBRIX_SYSTEM_MESSAGE(Type)                                                 \
  struct Type {                                                                     \
    static constexpr std::string_view kFullName = "ombrix." #Type;                  \
    std::string String() const { return "{}"; }                                     \
    void SystemMessage() const {}                                                   \
    static const binenc::Record& BinaryRecord() { return binenc::Record::Empty(); } \
  }

OMBRIX_SYSTEM_MESSAGE(SessionInit);
OMBRIX_SYSTEM_MESSAGE(SessionAccepted);
OMBRIX_SYSTEM_MESSAGE(SessionConnected);
OMBRIX_SYSTEM_MESSAGE(SessionConnectError);
OMBRIX_SYSTEM_MESSAGE(SessionCloseNotify);

#undef OMBRIX_SYSTEM_MESSAGE

struct SessionClosed {
  static constexpr std::string_view kFullName = "ombrix.SessionClosed";
  CloseReason Reason = CloseReason::IO;
  // {Reason:IO}, {Reason:Manual} or {Reason:Unknown}
  std::string String() const { return "{Reason:" + std::string(ToString(Reason)) + "}"; }
  void SystemMessage() const {}
  static const binenc::Record& BinaryRecord() {
    static const binenc::Record r{binenc::Field<&SessionClosed::Reason>("Reason")};
    return r;
  }
};

}  // namespace ombrix
