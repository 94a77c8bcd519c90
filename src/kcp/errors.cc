#include "ombrix/kcp/errors.h"

namespace ombrix::kcp {

// Never destroyed: threads that outlive main (a listener's receive thread
// ending as the process exits) may still raise them.

const Error& ErrTimeout() {
  static const Error& e = *new Error("timeout");
  return e;
}

const Error& ErrInvalidOperation() {
  static const Error& e = *new Error("invalid operation");
  return e;
}

const Error& ErrClosedPipe() {
  static const Error& e = *new Error("io: read/write on closed pipe");
  return e;
}

}  // namespace ombrix::kcp
