// Arbitrary configuration text for the console adapter: Init and SetLogger must
// either accept it or return an error, never crash, and a failed SetLogger
// must leave the adapter uninstalled.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ombrix/logs/console.h"
#include "ombrix/logs/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view config(reinterpret_cast<const char*>(data), size);

  ombrix::logs::consoleWriter direct(STDOUT_FILENO);
  const bool ok = direct.Init(config).ok();

  auto lg = ombrix::logs::NewLogger();
  lg->SetLevel(-1);  // keep the console quiet; only configuration is exercised
  const bool installed = lg->SetLogger("console", config).ok();
  if (installed != ok) std::abort();
  if (lg->DelLogger("console").ok() != installed) std::abort();
  return 0;
}
