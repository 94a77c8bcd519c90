#include "ombrix/kcp/snmp.h"

#include <array>

namespace ombrix::kcp {

namespace {

struct Entry {
  const char* name;
  Snmp::Counter Snmp::*field;
};

// Reporting order: the field order except for the four FEC counters.
constexpr std::array<Entry, Snmp::kCount> kEntries{{
    {"BytesSent", &Snmp::BytesSent},
    {"BytesReceived", &Snmp::BytesReceived},
    {"MaxConn", &Snmp::MaxConn},
    {"ActiveOpens", &Snmp::ActiveOpens},
    {"PassiveOpens", &Snmp::PassiveOpens},
    {"CurrEstab", &Snmp::CurrEstab},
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

Snmp::Snmp(const Snmp& o) {
  *this = o;
}

Snmp& Snmp::operator=(const Snmp& o) {
  for (const Entry& e : kEntries) {
    (this->*e.field).store((o.*e.field).load());
  }
  return *this;
}

std::vector<std::string> Snmp::Header() {
  std::vector<std::string> names;
  names.reserve(kCount);
  for (const Entry& e : kEntries) names.emplace_back(e.name);
  return names;
}

std::vector<std::string> Snmp::ToSlice() const {
  Snmp snap = Copy();
  std::vector<std::string> values;
  values.reserve(kCount);
  for (const Entry& e : kEntries) {
    values.push_back(std::to_string((snap.*e.field).load()));
  }
  return values;
}

void Snmp::Reset() {
  for (const Entry& e : kEntries) (this->*e.field).store(0);
}

void Snmp::RaiseMaxConn(std::uint64_t curr) {
  MaxConn.raise_to(curr);
}

}  // namespace ombrix::kcp
