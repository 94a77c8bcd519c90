/*
 * Keeps global transport statistics as atomics, and drives copying, reset and reporting through
 * one table. Each table entry pairs a name with a member pointer to either a counter or a gauge.
 * Every bulk operation walks that table, so header names and values always come out in the same
 * order. RaiseMaxConn keeps a running maximum without a lock.
 */
#include "ombrix/kcp/snmp.h"

#include <array>

namespace ombrix::kcp {

namespace {

// A counter of either kind, by name.
struct Entry {
  // Exactly one of the two member pointers is set in each entry; get and set test counter first.
  const char* name;
  Snmp::Counter Snmp::*counter = nullptr;
  Snmp::Gauge Snmp::*gauge = nullptr;

  std::uint64_t get(const Snmp& s) const { return counter ? (s.*counter).load() : (s.*gauge).load(); }
  void set(Snmp& s, std::uint64_t v) const {
    if (counter) {
      (s.*counter).store(v);
    } else {
      (s.*gauge).store(v);
    }
  }
};

// Reporting order: the field order except for the four FEC counters.
constexpr std::array<Entry, Snmp::kCount> kEntries{{
    {"BytesSent", &Snmp::BytesSent},
    {"BytesReceived", &Snmp::BytesReceived},
    {"MaxConn", nullptr, &Snmp::MaxConn},
    {"ActiveOpens", &Snmp::ActiveOpens},
    {"PassiveOpens", &Snmp::PassiveOpens},
    {"CurrEstab", nullptr, &Snmp::CurrEstab},
    {"InErrs", &Snmp::InErrs},
    {"InCsumErrors", &Snmp::InCsumErrors},
    {"KCPInErrors", &Snmp::KCPInErrors},
    {"InPkts", &Snmp::InPkts},
    {"OutPkts", &Snmp::OutPkts},
    {"InSegs", &Snmp::InSegs},
    {"OutSegs", &Snmp::OutSegs},
    {"InBytes", &Snmp::InBytes},
    {"OutBytes", &Snmp::OutBytes},
    {"RetransSegs", &Snmp::RetransSegs},
    {"FastRetransSegs", &Snmp::FastRetransSegs},
    {"EarlyRetransSegs", &Snmp::EarlyRetransSegs},
    {"LostSegs", &Snmp::LostSegs},
    {"RepeatSegs", &Snmp::RepeatSegs},
    {"FECParityShards", &Snmp::FECParityShards},
    {"FECErrs", &Snmp::FECErrs},
    {"FECRecovered", &Snmp::FECRecovered},
    {"FECShortShards", &Snmp::FECShortShards},
}};

}  // namespace

// Atomics cannot be copied, so copying goes entry by entry through the assignment below.
Snmp::Snmp(const Snmp& o) {
  *this = o;
}

Snmp& Snmp::operator=(const Snmp& o) {
  // Each value is loaded and stored on its own; the copy is not one atomic snapshot across all
  // counters.
  for (const Entry& e : kEntries) {
    e.set(*this, e.get(o));
  }
  return *this;
}

std::vector<std::string> Snmp::Header() {
  std::vector<std::string> names;
  names.reserve(kCount);
  // Same table order as ToSlice, so names and values line up column by column.
  for (const Entry& e : kEntries) names.emplace_back(e.name);
  return names;
}

std::vector<std::string> Snmp::ToSlice() const {
  Snmp snap = Copy();
  std::vector<std::string> values;
  values.reserve(kCount);
  for (const Entry& e : kEntries) {
    values.push_back(std::to_string(e.get(snap)));
  }
  return values;
}

void Snmp::Reset() {
  for (const Entry& e : kEntries) e.set(*this, 0);
}

void Snmp::RaiseMaxConn(std::uint64_t curr) {
  std::uint64_t seen = MaxConn.load();
  // compare_exchange_weak reloads seen on failure; the loop ends once curr is no longer above seen
  // or the store succeeds. For example, seen 5 and curr 7 give 7, while curr 3 changes nothing.
  while (curr > seen && !MaxConn.compare_exchange_weak(seen, curr)) {
  }
}

}  // namespace ombrix::kcp
