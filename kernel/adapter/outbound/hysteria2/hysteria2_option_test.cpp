// The Hysteria2 entry's checks and defaults, decoded from configuration text as the parser
// does: obfuscation names, hop lists and intervals, rates, the UDP MTU, realms, Gecko sizes.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/hysteria2/hysteria2.h"
#include "kernel/adapter/parser.h"

namespace zelk::outbound {
namespace {

// Entry text is spliced into a YAML map, decoded into Hysteria2Option and handed to NewHysteria2,
// and the tests compare the resulting error text or Settings(). A failure at any of the three
// stages comes back through the same Result. A non-empty `rest` must begin with a comma, because
// it continues the map right after the password. The last test bypasses this helper and goes
// through adapter::ParseProxy.
Result<std::shared_ptr<Hysteria2>> BuildHysteria2(std::string_view rest, std::string_view port = "443") {
  auto v = structure::ParseYaml("{name: h, server: example.com, port: " + std::string(port) + ", password: pw" +
                                std::string(rest) + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  Hysteria2Option option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewHysteria2(std::move(option));
}

// 1000 plus 1001 to 1028 makes 29 comma-separated entries, one more than the 28 the expected error
// allows. They are consecutive ports, yet each entry counts by itself.
std::string TwentyNinePorts() {
  std::string s = "1000";
  for (int p = 1001; p < 1029; ++p) s += "," + std::to_string(p);
  return s;
}

TEST(Hysteria2OutboundOption, RefusesWhatCannotWork) {
  // Values holding '*' or a comma are quoted, since bare they would be a YAML alias or end the map
  // entry. '*' with port 0 is expected to fail as an invalid port, not as a bad range.
  struct Case {
    std::string rest, port, error;
  } cases[] = {
      {", obfs: salamander", "443", "missing obfs password"},
      {", obfs: SALAMANDER, obfs-password: x", "443", "unknown obfs type: SALAMANDER"},
      {", ports: '*'", "0", "invalid port"},
      {", ports: '" + TwentyNinePorts() + "'", "0",
       "intRanges error, too many ranges to use, maximum support 28 ranges"},
      {", ports: 'a-b'", "0", "invalid range: a-b"},
      {", ports: '20000-20002', hop-interval: 'x'", "0", "invalid range: x"},
      {", ports: '20000-20002', realm-opts: {enable: true}", "0", "realm and port hopping are mutually exclusive"},
      {", realm-opts: {enable: true, server-url: 'https://realm.example', fingerprint: abcd}", "443",
       "fingerprint string length error,need sha256 fingerprint"},
      {", obfs: gecko, obfs-password: x, obfs-min-packet-size: 1300, obfs-max-packet-size: 1200", "443",
       "gecko: invalid packet size range"},
      {", obfs: gecko, obfs-password: x, obfs-max-packet-size: 2049", "443", "gecko: invalid packet size range"},
  };
  for (const auto& c : cases) {
    auto h = BuildHysteria2(c.rest, c.port);
    // Must stop the test here: error() below is only meaningful on a failed result.
    ASSERT_FALSE(h.has_value()) << c.rest;
    EXPECT_EQ(h.error().Message(), c.error) << c.rest;
  }
}

TEST(Hysteria2OutboundOption, DefaultsHopListsAndRates) {
  auto h = BuildHysteria2(", ports: '20000-20002'", "0");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // A range includes both ends, so 20000-20002 gives three ports.
  EXPECT_EQ((*h)->Settings().hop_ports, (std::vector<uint16_t>{20000, 20001, 20002}));
  EXPECT_EQ((*h)->Settings().hop_min_seconds, 30u);
  EXPECT_EQ((*h)->Settings().hop_max_seconds, 30u);
  EXPECT_EQ((*h)->Settings().udp_mtu, 1197u);
  EXPECT_EQ((*h)->Type(), api::AdapterType::Hysteria2);
  EXPECT_TRUE((*h)->SupportUDP());
  EXPECT_FALSE((*h)->SupportUOT());

  // One number sets both bounds. 2 is raised to 5, reversed bounds are swapped, and 0 gives the
  // default 30 instead of being raised to 5.
  struct Interval {
    std::string text;
    uint64_t min, max;
  } intervals[] = {{"2", 5, 5}, {"60-10", 10, 60}, {"10-60", 10, 60}, {"0", 30, 30}};
  for (const auto& i : intervals) {
    auto x = BuildHysteria2(", ports: '20000,20005', hop-interval: '" + i.text + "'", "0");
    ASSERT_TRUE(x.has_value()) << x.error().Message();
    EXPECT_EQ((*x)->Settings().hop_min_seconds, i.min) << i.text;
    EXPECT_EQ((*x)->Settings().hop_max_seconds, i.max) << i.text;
    EXPECT_EQ((*x)->Settings().hop_ports, (std::vector<uint16_t>{20000, 20005}));
  }
  // Without a hop list no interval is set.
  EXPECT_EQ((*BuildHysteria2(", hop-interval: 10"))->Settings().hop_min_seconds, 0u);

  // Expected values are bytes per second, and a bare number counts as Mbps: 100 * 1,000,000 / 8 =
  // 12,500,000. Units are case-sensitive: 'mbps' yields 0 without an error.
  struct Rate {
    std::string text;
    uint64_t bps;
  } rates[] = {{"100", 12500000}, {"'100 Mbps'", 12500000}, {"'100 mbps'", 0}, {"'8 Kbps'", 1000}};
  for (const auto& r : rates) {
    auto x = BuildHysteria2(", up: " + r.text + ", down: " + r.text);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ((*x)->Settings().up_bps, r.bps) << r.text;
    EXPECT_EQ((*x)->Settings().down_bps, r.bps) << r.text;
  }
  EXPECT_EQ((*BuildHysteria2(", udp-mtu: 1400"))->Settings().udp_mtu, 1400u);
}

TEST(Hysteria2OutboundOption, TheParserBuildsIt) {
  // ParseProxy needs the `type` key, which BuildHysteria2 leaves out because it decodes straight
  // into the option.
  auto v = structure::ParseYaml(
      "{name: h, type: hysteria2, server: 127.0.0.1, port: 443, password: pw, "
      "obfs: salamander, obfs-password: o}");
  ASSERT_TRUE(v);
  auto p = adapter::ParseProxy(v->AsMap(), {});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), api::AdapterType::Hysteria2);
  EXPECT_EQ((*p)->Addr(), "127.0.0.1:443");
}

}  // namespace
}  // namespace zelk::outbound
