// Transport-wide counters, in the manner of a network stack's statistics
// tables. Every session, engine, listener and FEC decoder of the process adds to
// the one shared instance, DefaultSnmp. Each counter is independent (the data
// path's are striped over cache lines, so that the threads of busy sessions do
// not contend for them): a reader may see one counter already raised and a
// related one not yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ombrix/kcp/striped_counter.h"

namespace ombrix::kcp {

struct Snmp {
  // Raised on the data path by many threads at once: striped.
  using Counter = StripedCounter;
  // The session count goes up and down and its high-water mark follows it:
  // one exact atomic each (they change once per session).
  using Gauge = std::atomic<std::uint64_t>;

  Counter BytesSent;            // bytes accepted by session writes
  Counter BytesReceived;        // bytes returned to session readers
  Gauge MaxConn{0};             // highest value CurrEstab has reached
  Counter ActiveOpens;          // dialled sessions created
  Counter PassiveOpens;         // sessions created by listeners
  Gauge CurrEstab{0};           // sessions created and not yet closed (also falls)
  Counter InErrs;               // datagrams from a foreign source, or FEC packets too short
  Counter InCsumErrors;         // datagrams whose checksum failed after decryption
  Counter KCPInErrors;          // datagrams and rebuilt shards the engine rejected
  Counter InPkts;               // datagrams handed to FEC and engine input
  Counter OutPkts;              // datagrams written to the socket
  Counter InSegs;               // segments processed by the engine's input
  Counter OutSegs;              // segment headers written by the engine
  Counter InBytes;              // bytes of the datagrams counted in InPkts
  Counter OutBytes;             // bytes written to the socket
  Counter RetransSegs;          // all retransmissions (the next three together)
  Counter FastRetransSegs;      // fast retransmissions
  Counter EarlyRetransSegs;     // early retransmissions
  Counter LostSegs;             // retransmissions after a timeout
  Counter RepeatSegs;           // duplicate or out-of-window pushes received
  Counter FECRecovered;         // rebuilt data shards the engine accepted
  Counter FECErrs;              // rebuilt data shards with an invalid size prefix
  Counter FECParityShards;      // parity shards received
  Counter FECShortShards;       // data shards dropped unrebuilt by the decoder's window

  static constexpr std::size_t kCount = 24;

  constexpr Snmp() = default;
  // Copying reads every counter; the copy as a whole is not a consistent
  // snapshot.
  Snmp(const Snmp& o);
  Snmp& operator=(const Snmp& o);

  // The counter names, in reporting order.
  static std::vector<std::string> Header();
  // The counter values of a Copy() as decimal text, in reporting order.
  std::vector<std::string> ToSlice() const;
  // A new Snmp holding a read of every counter.
  Snmp Copy() const { return Snmp(*this); }
  // Sets every counter to 0.
  void Reset();

  // Raises MaxConn to at least curr (never lowers it).
  void RaiseMaxConn(std::uint64_t curr);
};

// A new all-zero counter set.
inline Snmp newSnmp() {
  return Snmp{};
}

// The process-wide counters; constant-initialised, so usable at any time.
inline Snmp DefaultSnmp;

}  // namespace ombrix::kcp
