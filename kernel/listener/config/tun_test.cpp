/*
 * Checks the TUN option record and the parsers for its value formats. The record cases fill Tun by
 * hand and look at what Sort, Equal and JSON writing make of it; the parser cases pass in text and
 * compare the values or the error message. Equal compares lists by position, so both records must
 * be sorted before order stops mattering.
 */
#include "kernel/listener/config/tun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::listener::config {
namespace {

// The text must hold a valid address, a slash and a decimal length: the parsed address is
// dereferenced unchecked, and std::stoi throws when no number follows the slash.
Prefix P(const char* text) {
  std::string s(text);
  auto slash = s.find('/');
  return {*netio::ParseIP(s.substr(0, slash)), std::stoi(s.substr(slash + 1))};
}

TEST(TunOptions, SortMakesListOrderIrrelevantAndEqualIgnoresPortAndLoopbackLists) {
  Tun a, b;
  a.RouteAddress = {P("fd00::/8"), P("10.0.0.0/8"), P("192.168.0.0/16"), P("1.0.0.0/8")};
  b.RouteAddress = {P("1.0.0.0/8"), P("fd00::/8"), P("192.168.0.0/16"), P("10.0.0.0/8")};
  a.DNSHijack = {"tcp://any:53", "1.1.1.1:53"};
  b.DNSHijack = {"1.1.1.1:53", "tcp://any:53"};
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));
  // IPv4 first, shorter first, then by address.
  ASSERT_EQ(a.RouteAddress.size(), 4u);
  EXPECT_EQ(a.RouteAddress[0].String(), "1.0.0.0/8");
  EXPECT_EQ(a.RouteAddress[1].String(), "10.0.0.0/8");
  EXPECT_EQ(a.RouteAddress[2].String(), "192.168.0.0/16");
  EXPECT_EQ(a.RouteAddress[3].String(), "fd00::/8");

  b.ExcludeDstPort = {443};
  b.ExcludeSrcPortRange = {"1:2"};
  b.LoopbackAddress = {*netio::ParseIP("10.7.0.1")};
  EXPECT_TRUE(a.Equal(b));
  b.MTU = 1500;
  EXPECT_FALSE(a.Equal(b));
  // MTU goes back to zero so that only Inet4Address, which Tun adds to the shared keys, can cause
  // the next mismatch.
  b.MTU = 0;
  b.Inet4Address = {P("198.18.0.1/30")};
  EXPECT_FALSE(a.Equal(b));
}

TEST(TunOptions, RangeListsParseBasePrefixesAndReportTheirItem) {
  // Singles come first, so 80 becomes 80-80. Each bound follows its own base prefix: 0x10:0x20 is
  // 16-32, and in 0o7:010 both 0o7 and the bare leading zero mean octal, giving 7-8.
  auto r = ParseRanges(std::vector<uint16_t>{80}, {"0x10:0x20", "0o7:010"}, "parse exclude_src_port_range");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<Range>{{80, 80}, {16, 32}, {7, 8}}));

  struct Case {
    const char* item;
    const char* error;
  } cases[] = {
      {"1000:", "parse include_uid_range: missing range end: 1000:"},
      {":5", "parse include_uid_range: missing range start: :5"},
      {"15", "parse include_uid_range: missing ':' in range: 15"},
  };
  for (const auto& c : cases) {
    auto e = ParseRanges(std::vector<uint32_t>{}, {c.item}, "parse include_uid_range");
    ASSERT_FALSE(e) << c.item;
    EXPECT_EQ(e.error().Message(), c.error);
  }
  auto bad = ParseRanges(std::vector<uint32_t>{}, {"x:5"}, "parse exclude_uid_range");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("parse exclude_uid_range: parse range start: ", 0), 0u)
      << bad.error().Message();
  // Ports above 65535 are refused.
  EXPECT_FALSE(ParseRanges(std::vector<uint16_t>{}, {"1:70000"}, "parse exclude_dst_port_range"));
  // The same text passes here because the empty list's element type picks the overload, and 70000
  // fits in uint32_t.
  EXPECT_TRUE(ParseRanges(std::vector<uint32_t>{}, {"1:70000"}, "parse exclude_uid_range"));
}

TEST(TunOptions, HardwareAddressesInThreeNotations) {
  const std::vector<uint8_t> want{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (const char* s : {"00:1a:2b:3c:4d:5e", "00-1A-2B-3C-4D-5E", "001a.2b3c.4d5e"}) {
    auto m = ParseMAC(s);
    ASSERT_TRUE(m) << s;
    EXPECT_EQ(*m, want) << s;
  }
  // Three bytes is no accepted length, so the second item fails the whole call although the first
  // is valid.
  auto e = ParseHardwareAddrs({"00:1a:2b:3c:4d:5e", "00:1a:2b"}, "parse include_mac_address");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message().rfind("parse include_mac_address: ", 0), 0u);
}

TEST(TunOptions, DnsHijackEntries) {
  auto r = ParseDNSHijack({"tcp://any:53", "0.0.0.0:53", "udp://[fd00::1]:5353", "10.0.0.1:53"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], (*r)[1]);
  EXPECT_EQ((*r)[0].Addr.to_string(), "0.0.0.0");
  EXPECT_EQ((*r)[2].Addr.to_string(), "fd00::1");
  EXPECT_EQ((*r)[2].Port, 5353);
  // In turn: a host name in place of an address, no port, and a port that is not a number.
  for (const char* bad : {"dns.example:53", "1.1.1.1", "1.1.1.1:x"}) {
    auto e = ParseDNSHijack({bad});
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().Message().rfind("parse dns-hijack url error: ", 0), 0u) << e.error().Message();
  }
}

TEST(TunOptions, JsonWritesTheFixedKeysAndOmitsZeroes) {
  Tun t;
  t.Stack = api::TUNStack::System;
  t.MTU = 1500;
  // The empty dns-hijack is still written because its key is fixed; gso and route-address are zero
  // and drop out.
  nlohmann::json j = t;
  EXPECT_EQ(j["stack"], "System");
  EXPECT_EQ(j["mtu"], 1500);
  EXPECT_TRUE(j.contains("file-descriptor"));
  EXPECT_TRUE(j.contains("dns-hijack"));
  EXPECT_FALSE(j.contains("gso"));
  EXPECT_FALSE(j.contains("route-address"));
}

}  // namespace
}  // namespace zelk::listener::config
