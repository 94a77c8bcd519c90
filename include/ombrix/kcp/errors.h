// The transport's sentinel errors. Each is one process-wide value; the errors
// the transport returns wrap the matching sentinel and keep its message, so
// callers test them with Error::Is:
//
//   auto [n, err] = sess->Read(buf);
//   if (err.Is(ombrix::kcp::ErrTimeout())) { ... }
#pragma once

#include "ombrix/base/error.h"

namespace ombrix::kcp {

// A deadline passed: "timeout".
const Error& ErrTimeout();
// A setting that does not apply to the socket: "invalid operation".
const Error& ErrInvalidOperation();
// The session or listener is closed: "io: read/write on closed pipe".
const Error& ErrClosedPipe();

// A new error with the sentinel's message that Is the sentinel.
inline Error Raise(const Error& sentinel) {
  return Error::Wrap(sentinel.Message(), sentinel);
}

}  // namespace ombrix::kcp
