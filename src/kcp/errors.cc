#include "ombrix/kcp/errors.h"

namespace ombrix::kcp {

const Error& ErrTimeout() {
  static const Error e("timeout");
  return e;
}

const Error& ErrInvalidOperation() {
  static const Error e("invalid operation");
  return e;
}

const Error& ErrClosedPipe() {
  static const Error e("io: read/write on closed pipe");
  return e;
}

}  // namespace ombrix::kcp
