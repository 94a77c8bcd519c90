#include "logs/registry.h"

#include <map>
#include <mutex>

#include "ombrix/base/fatal.h"
#include "ombrix/logs/console.h"

namespace ombrix::logs {
namespace {

void add(std::map<std::string, newLoggerFunc, std::less<>>& kinds, const std::string& name,
         newLoggerFunc log) {
  if (!kinds.emplace(name, std::move(log)).second) {
    Fatal("logs: Register called twice for provider " + name);
  }
}

struct Registry {
  // Filled with the built-in kinds by direct calls when the registry is first
  // used, so it depends neither on the order of static initialisation nor on
  // the linker keeping an otherwise unreferenced object file.
  Registry() {
    // The built-in adapter kinds: each new adapter adds its line here.
    add(kinds, "console", NewConsole);
  }
  std::mutex mu;
  std::map<std::string, newLoggerFunc, std::less<>> kinds;
};

Registry& adapters() {
  static Registry r;
  return r;
}

}  // namespace

void Register(const std::string& name, newLoggerFunc log) {
  Registry& r = adapters();
  std::lock_guard<std::mutex> lock(r.mu);
  add(r.kinds, name, std::move(log));
}

newLoggerFunc findAdapter(const std::string& name) {
  Registry& r = adapters();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.kinds.find(name);
  return it == r.kinds.end() ? newLoggerFunc{} : it->second;
}

}  // namespace ombrix::logs
