// Transport-wide counters, in the manner of a network stack's statistics
// tables. Every session, engine, listener and FEC decoder of the process adds to
// the one shared instance, DefaultSnmp. Each counter is an independent atomic:
// a reader may see one counter already raised and a related one not yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::kcp {

struct Snmp {
  using Counter = std::atomic<std::uint64_t>;

  Counter BytesSent{0};         // bytes accepted by session writes
  Counter BytesReceived{0};     // bytes returned to session readers
  Counter MaxConn{0};           // highest value CurrEstab has reached
  Counter ActiveOpens{0};       // dialled sessions created
  Counter PassiveOpens{0};      // sessions created by listeners
  Counter CurrEstab{0};         // sessions created and not yet closed (also falls)
  Counter InErrs{0};            // datagrams from a foreign source, or FEC packets too short
  Counter InCsumErrors{0};      // datagrams whose checksum failed after decryption
  Counter KCPInErrors{0};       // datagrams and rebuilt shards the engine rejected
  Counter InPkts{0};            // datagrams handed to FEC and engine input
  Counter OutPkts{0};           // datagrams written to the socket
  Counter InSegs{0};            // segments processed by the engine's input
  Counter OutSegs{0};           // segment headers written by the engine
  Counter InBytes{0};           // bytes of the datagrams counted in InPkts
  Counter OutBytes{0};          // bytes written to the socket
  Counter RetransSegs{0};       // all retransmissions (the next three together)
  Counter FastRetransSegs{0};   // fast retransmissions
  Counter EarlyRetransSegs{0};  // early retransmissions
  Counter LostSegs{0};          // retransmissions after a timeout
  Counter RepeatSegs{0};        // duplicate or out-of-window pushes received
  Counter FECRecovered{0};      // rebuilt data shards the engine accepted
  Counter FECErrs{0};           // rebuilt data shards with an invalid size prefix
  Counter FECParityShards{0};   // parity shards received
  Counter FECShortShards{0};    // data shards dropped unrebuilt by the decoder's window

  static constexpr std::size_t kCount = 24;

  constexpr Snmp() = default;
  // Copying reads every counter atomically; the copy as a whole is not a
  // consistent snapshot.
  Snmp(const Snmp& o);
  Snmp& operator=(const Snmp& o);

  // The counter names, in reporting order.
  static std::vector<std::string> Header();
  // The counter values of a Copy() as decimal text, in reporting order.
  std::vector<std::string> ToSlice() const;
  // A new Snmp holding an atomic read of every counter.
  Snmp Copy() const { return Snmp(*this); }
  // Sets every counter to 0, each with an atomic store.
  void Reset();

  // Raises MaxConn to at least curr (compare-and-swap, never lowers it).
  void RaiseMaxConn(std::uint64_t curr);
};

// A new all-zero counter set.
inline Snmp newSnmp() {
  return Snmp{};
}

// The process-wide counters; constant-initialised, so usable at any time.
inline Snmp DefaultSnmp;

}  // namespace ombrix::kcp
