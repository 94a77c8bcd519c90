// The process-wide table of adapter kinds, internal to the logging library.
#pragma once

#include <string>

#include "ombrix/logs/logger.h"

namespace ombrix::logs {

// The constructor registered under name, or an empty function.
newLoggerFunc findAdapter(const std::string& name);

}  // namespace ombrix::logs
