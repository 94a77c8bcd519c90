/*
 * Gives each CloseReason a printable name, and "Unknown" for any other value.
 */
#include "ombrix/core/sysmsg.h"

namespace ombrix {

std::string_view ToString(CloseReason r) {
  switch (r) {
    case CloseReason::IO:
      return "IO";
    case CloseReason::Manual:
      return "Manual";
  }
  return "Unknown";
}

}  // namespace ombrix
