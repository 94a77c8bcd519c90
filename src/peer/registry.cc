/*
 * Maps peer type names to creator functions and builds peers from them. NewPeer and the
 * registration function share one table, and NewGenericPeer adds the name, address and queue on
 * top. An unknown type stops the process with a message that names the module to link.
 */
#include "ombrix/peer/registry.h"

#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ombrix/base/fatal.h"
#include "ombrix/peer/kcp/acceptor.h"
#include "ombrix/peer/kcp/connector.h"

namespace ombrix::peer {
namespace {

// The table starts with the built-in peers, so that they are present in every
// program that links the library, whatever the initialisation order.
std::unordered_map<std::string, PeerCreateFunc>& peerByName() {
  static std::unordered_map<std::string, PeerCreateFunc> table{
      {"kcp.Acceptor", &kcp::NewAcceptor},
      {"kcp.Connector", &kcp::newConnector},
  };
  return table;
}

// The module to link for a peer type that is known but not registered.
std::string_view peerModuleHint(std::string_view peerType) {
  struct Row {
    std::string_view type;
    std::string_view module;
  };
  static constexpr Row kHints[] = {
      {"tcp.Acceptor", "ombrix/peer/tcp"},      {"tcp.Connector", "ombrix/peer/tcp"},
      {"tcp.SyncConnector", "ombrix/peer/tcp"}, {"udp.Acceptor", "ombrix/peer/udp"},
      {"udp.Connector", "ombrix/peer/udp"},     {"kcp.Acceptor", "ombrix/peer/kcp"},
      {"kcp.Connector", "ombrix/peer/kcp"},     {"kcp.SyncConnector", "ombrix/peer/kcp"},
      {"ws.Acceptor", "ombrix/peer/ws"},        {"ws.Connector", "ombrix/peer/ws"},
      {"ws.SyncConnector", "ombrix/peer/ws"},   {"http.Acceptor", "ombrix/peer/http"},
      {"http.Connector", "ombrix/peer/http"},   {"mysql.Connector", "ombrix/peer/mysql"},
      {"redix.Connector", "ombrix/peer/redix"},
  };
  // Linear scan; a name that is not in the table gets a placeholder module path.
  for (const Row& r : kHints) {
    if (r.type == peerType) return r.module;
  }
  return "package/to/your/peer";
}

}  // namespace

void RegisterPeerCreator(PeerCreateFunc f) {
  // The creator is run once to learn the type name it is filed under, and that probe peer is then
  // discarded.
  auto probe = f();
  if (!probe) Fatal("peer creator made no peer");
  std::string name = probe->TypeName();
  auto& table = peerByName();
  // Registering a type twice, including either built-in kcp peer, stops the process.
  if (table.contains(name)) Fatal("duplicate peer type: " + name);
  table.emplace(std::move(name), std::move(f));
}

std::shared_ptr<Peer> NewPeer(const std::string& peerType) {
  auto& table = peerByName();
  // Each call runs the creator again, so every call yields a new peer.
  if (auto it = table.find(peerType); it != table.end()) return it->second();
  Fatal(fmt::format("peer type not found '{}'\ntry to add code below:\nimport (\n  _ \"{}\"\n)\n\n",
                    peerType, peerModuleHint(peerType)));
}

std::shared_ptr<GenericPeer> NewGenericPeer(const std::string& peerType, const std::string& name,
                                            const std::string& addr, EventQueuePtr q) {
  // The cast fails, and the process stops, for a peer type that is not a GenericPeer.
  auto p = std::dynamic_pointer_cast<GenericPeer>(NewPeer(peerType));
  if (!p) Fatal("peer type '" + peerType + "' does not offer the GenericPeer operations");
  p->SetName(name);
  p->SetAddress(addr);
  p->SetQueue(std::move(q));
  return p;
}

}  // namespace ombrix::peer
