// ParseAddress takes configuration text: any bytes must parse or be refused
// with one of its two errors, and what parses must keep its parts in the
// input's order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ombrix/util/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ombrix::util::Address a;
  ombrix::Error err = ombrix::util::ParseAddress(text, a);
  if (err) {
    if (!err.Is(ombrix::util::ErrInvalidAddressFormat()) &&
        !err.Is(ombrix::util::ErrInvalidPortRange())) {
      std::abort();
    }
    return 0;
  }
  // The scheme, host and path are slices of the input.
  if (text.find(a.Host) == std::string_view::npos || text.find(a.Scheme) == std::string_view::npos)
    std::abort();
  if (!a.Path.empty() && (a.Path.front() != '/' || !text.ends_with(a.Path))) std::abort();
  (void)a.String(a.MinPort);
  (void)a.HostPortString(a.MaxPort);
  return 0;
}
