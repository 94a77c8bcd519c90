/*
 * Checks the reporting side of the Snmp counter set: the fixed 24-name header, ToSlice giving
 * string values in that same order, Reset, Copy and the one-way RaiseMaxConn. Each test builds its
 * own Snmp, so no state is shared between tests.
 */
#include "ombrix/kcp/snmp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::kcp {
namespace {

TEST(SnmpTest, HeaderListsCountersInReportingOrder) {
  std::vector<std::string> header = Snmp::Header();
  ASSERT_EQ(header.size(), 24u);
  EXPECT_EQ(header.front(), "BytesSent");
  EXPECT_EQ(header[11], "InSegs");
  EXPECT_EQ(header[20], "FECParityShards");
  EXPECT_EQ(header[21], "FECErrs");
  EXPECT_EQ(header[22], "FECRecovered");
  EXPECT_EQ(header.back(), "FECShortShards");
}

TEST(SnmpTest, ToSliceFollowsHeaderAndResetZeroesAll) {
  Snmp s;
  s.BytesSent.fetch_add(7);
  s.FECRecovered.fetch_add(3);
  s.FECParityShards.fetch_add(5);
  s.CurrEstab.fetch_add(2);
  // Net 2 - 1 = 1, and no other counter here holds 1, so the "1" expected at index 5 can only be
  // CurrEstab.
  s.CurrEstab.fetch_sub(1);
  std::vector<std::string> values = s.ToSlice();
  ASSERT_EQ(values.size(), 24u);
  EXPECT_EQ(values[0], "7");
  EXPECT_EQ(values[5], "1");
  EXPECT_EQ(values[20], "5");  // FECParityShards
  EXPECT_EQ(values[22], "3");  // FECRecovered

  s.Reset();
  EXPECT_EQ(s.ToSlice(), std::vector<std::string>(24, "0"));
}

TEST(SnmpTest, CopyIsIndependent) {
  Snmp s;
  s.OutSegs.fetch_add(42);
  // Copy is a snapshot: the later add moves s to 43 while c stays at 42.
  Snmp c = s.Copy();
  s.OutSegs.fetch_add(1);
  EXPECT_EQ(c.OutSegs.load(), 42u);
  EXPECT_EQ(s.OutSegs.load(), 43u);
  EXPECT_EQ(newSnmp().ToSlice(), std::vector<std::string>(24, "0"));
}

TEST(SnmpTest, RaiseMaxConnNeverLowers) {
  Snmp s;
  s.RaiseMaxConn(3);
  // A smaller value after 3 is ignored; only the later 9 moves the maximum.
  s.RaiseMaxConn(1);
  EXPECT_EQ(s.MaxConn.load(), 3u);
  s.RaiseMaxConn(9);
  EXPECT_EQ(s.MaxConn.load(), 9u);
}

}  // namespace
}  // namespace ombrix::kcp
