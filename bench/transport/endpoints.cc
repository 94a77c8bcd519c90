/*
 * Maps each Transport to its factory: kKcpReadHook is the KCP factory with the readiness-hook
 * client, and kEnet throws std::runtime_error when built without ENet.
 */
#include "endpoints.h"

#include <stdexcept>

namespace ombrix::transport_bench {

Endpoints Make(Transport t, const Setup& setup) {
  switch (t) {
    case Transport::kKcp:
      return MakeKcp(setup);
    case Transport::kKcpReadHook:
      return MakeKcp(setup, KcpClientRead::kReadHook);
    case Transport::kTcp:
      return MakeTcp(setup);
    case Transport::kUdp:
      return MakeUdp(setup);
    case Transport::kEnet:
#ifdef OMBRIX_HAVE_ENET
      return MakeEnet(setup);
#else
      throw std::runtime_error("built without ENet (libenet-dev)");
#endif
  }
  // Reached only for a value outside the enumerators.
  throw std::runtime_error("unknown transport");
}

}  // namespace ombrix::transport_bench
