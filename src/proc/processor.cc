#include "ombrix/proc/processor.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ombrix/base/fatal.h"
#include "ombrix/proc/kcp/ltv.h"

namespace ombrix::proc {
namespace {

// The table starts with the built-in processors, so that they are present in
// every program that links the library, whatever the initialisation order.
std::unordered_map<std::string, ProcessorBinder>& procByName() {
  static std::unordered_map<std::string, ProcessorBinder> table{
      {"kcp.ltv", &kcp::BindLTV},
  };
  return table;
}

// The module to link for a processor that is known but not registered.
std::string_view procModuleHint(std::string_view procName) {
  struct Row {
    std::string_view name;
    std::string_view module;
  };
  static constexpr Row kHints[] = {
      {"http", "ombrix/proc/http"},
      {"tcp.ltv", "ombrix/proc/tcp"},
      {"udp.ltv", "ombrix/proc/udp"},
      {"ws.ltv", "ombrix/proc/ws"},
  };
  for (const Row& r : kHints) {
    if (r.name == procName) return r.module;
  }
  return "package/to/your/proc";
}

}  // namespace

void RegisterProcessor(const std::string& procName, ProcessorBinder f) {
  auto& table = procByName();
  if (table.contains(procName)) Fatal("duplicate peer type: " + procName);
  table.emplace(procName, std::move(f));
}

void BindProcessorHandler(Peer& peer, const std::string& procName, EventCallback userCallback,
                          const std::vector<std::any>& args) {
  auto& table = procByName();
  auto it = table.find(procName);
  if (it == table.end()) {
    Fatal(
        fmt::format("processor not found '{}'\ntry to add code below:\nimport (\n  _ \"{}\"\n)\n\n",
                    procName, procModuleHint(procName)));
  }
  auto* bundle = dynamic_cast<ProcessorBundle*>(&peer);
  if (bundle == nullptr) {
    Fatal("peer type '" + peer.TypeName() + "' does not offer the processor bundle operations");
  }
  it->second(*bundle, std::move(userCallback), args);
}

}  // namespace ombrix::proc
