/*
 * Checks the rule scripts as text, without installing anything in the firewall. Most tests start
 * from Base, switch on the options under test, build the nftables and iptables scripts and search
 * them for exact rules. Where the order of rules decides the result, the positions of two rules
 * are compared. The remaining checks cover the merging of prefixes, the formatting of hardware
 * addresses and the refusal of unusable names.
 */
#include "kernel/tun/redirect/redirect.h"

#include <gtest/gtest.h>

namespace zelk::tun::redirect {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid prefix.
cidr::IpPrefix P(const char* text) { return *cidr::ParsePrefix(text); }

// The two ports differ so that a rule shows which family's port it took. Mark mode and the filters
// stay off; tests switch on what they need.
Options Base() {
  Options o;
  o.tunName = "zelk_cloud";
  o.inet4 = true;
  o.redirectPort4 = 7001;
  o.redirectPort6 = 7002;
  return o;
}

TEST(AutoRedirectRules, CollectMergesFixedPrefixesAndSetsIntoDisjointOnes) {
  auto set = std::make_shared<cidr::IpCidrSet>();
  ASSERT_TRUE(set->AddIpCidr(P("10.1.0.0/16")));
  ASSERT_TRUE(set->AddIpCidr(P("2001:db8::/32")));
  ASSERT_TRUE(set->Merge());
  auto all = Collect({P("10.0.0.0/8"), P("192.0.2.0/25"), P("192.0.2.128/25")}, {set, nullptr});
  std::vector<std::string> text;
  for (const auto& p : all) text.push_back(p.String());
  EXPECT_EQ(text, (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24", "2001:db8::/32"}));
}

TEST(AutoRedirectRules, WithoutMarkModeOnlyTcpLeavingByTheDeviceIsRedirected) {
  const auto t = NftScript(Base(), {}, {});
  EXPECT_NE(t.find("table inet pardus {"), std::string::npos);
  EXPECT_NE(t.find("type nat hook output priority -100"), std::string::npos);
  EXPECT_NE(t.find("oifname != \"zelk_cloud\" return\n"), std::string::npos);
  EXPECT_NE(t.find("meta nfproto ipv4 meta l4proto tcp redirect to :7001\n"), std::string::npos);
  EXPECT_NE(t.find("meta nfproto ipv6 meta l4proto tcp redirect to :7002\n"), std::string::npos);
  // Sets and the prerouting chain belong to mark mode or hardware-address filters, and Base has
  // neither.
  EXPECT_EQ(t.find("set route4"), std::string::npos);
  EXPECT_EQ(t.find("hook prerouting"), std::string::npos);

  // The false asks for the IPv4 script, hence port 7001 below.
  const auto ip = IptablesScript(Base(), false, {}, {});
  EXPECT_NE(ip.find("-A pardus_redirect ! -o zelk_cloud -j RETURN\n"), std::string::npos);
  EXPECT_NE(ip.find("-A pardus_redirect -p tcp -j REDIRECT --to-ports 7001\n"), std::string::npos);
  EXPECT_NE(ip.find("-A OUTPUT -m comment --comment pardus -j pardus_redirect\n"), std::string::npos);
  EXPECT_EQ(ip.find("*mangle"), std::string::npos);
}

TEST(AutoRedirectRules, MarkModeMarksRoutedDestinationsLessExcludedOnes) {
  auto o = Base();
  o.markMode = true;
  o.haveRouteSets = true;
  const std::vector<cidr::IpPrefix> route = {P("10.9.0.0/16"), P("2001:db8::/32")};
  const std::vector<cidr::IpPrefix> exclude = {P("10.9.9.0/24")};
  const auto t = NftScript(o, route, exclude);
  EXPECT_NE(t.find("type route hook output priority mangle"), std::string::npos);
  EXPECT_NE(t.find("meta mark 8228 return\n"), std::string::npos);
  EXPECT_NE(t.find("ip daddr @route4 meta mark set 8227\n"), std::string::npos);
  EXPECT_NE(t.find("add element inet pardus route4 { 10.9.0.0/16 }\n"), std::string::npos);
  EXPECT_NE(t.find("add element inet pardus route6 { 2001:db8::/32 }\n"), std::string::npos);
  EXPECT_NE(t.find("add element inet pardus exclude4 { 10.9.9.0/24 }\n"), std::string::npos);
  // The only excluded prefix is IPv4, and an empty list must write no add element line.
  EXPECT_EQ(t.find("add element inet pardus exclude6"), std::string::npos);
  EXPECT_LT(t.find("@exclude4 return"), t.find("@route4 meta mark"));

  const auto u = NftSetUpdate(o, {P("10.8.0.0/16")}, {});
  EXPECT_NE(u.find("flush set inet pardus route4\n"), std::string::npos);
  EXPECT_NE(u.find("flush set inet pardus exclude6\n"), std::string::npos);
  EXPECT_NE(u.find("add element inet pardus route4 { 10.8.0.0/16 }\n"), std::string::npos);

  const auto ip = IptablesScript(o, false, route, exclude);
  EXPECT_NE(ip.find("-A pardus_exclude -d 10.9.9.0/24 -j ACCEPT\n"), std::string::npos);
  EXPECT_NE(ip.find("-A pardus_route -d 10.9.0.0/16 -j MARK --set-mark 8227\n"), std::string::npos);
  EXPECT_EQ(ip.find("2001:db8"), std::string::npos);  // the other family's script
  EXPECT_NE(ip.find("-A pardus_mark_out -m mark --mark 8228 -j RETURN\n"), std::string::npos);

  // Only exclude sets: every other destination is routed.
  o.haveRouteSets = false;
  // The route list is empty here, yet the chain must still mark: haveRouteSets decides, not the
  // number of prefixes.
  EXPECT_NE(IptablesSetUpdate(o, false, {}, exclude).find("-A pardus_route -j MARK --set-mark 8227\n"),
            std::string::npos);
}

TEST(AutoRedirectRules, HardwareAddressFiltersMarkForwardedTrafficToPassBy) {
  auto o = Base();
  // The second address has 8 bytes, so it must be missing from the formatted list and from both
  // scripts.
  o.excludeMAC = {{0x02, 0, 0, 0, 0, 0x01}, {1, 2, 3, 4, 5, 6, 7, 8}};
  o.includeMAC = {{0x02, 0, 0, 0, 0, 0x02}};
  EXPECT_EQ(EthernetAddresses(o.excludeMAC), (std::vector<std::string>{"02:00:00:00:00:01"}));
  const auto t = NftScript(o, {}, {});
  EXPECT_NE(t.find("meta iiftype ether ether saddr { 02:00:00:00:00:01 } meta mark set 8228 return\n"),
            std::string::npos);
  // The include filter is written inverted: whatever does not come from the listed address gets
  // the output mark and passes by.
  EXPECT_NE(t.find("meta iiftype ether ether saddr != { 02:00:00:00:00:02 } meta mark set 8228 return\n"),
            std::string::npos);
  const auto ip = IptablesScript(o, false, {}, {});
  EXPECT_NE(ip.find("-A pardus_mark_in -m mac --mac-source 02:00:00:00:00:01 -j MARK --set-mark 8228\n"),
            std::string::npos);
  // In iptables the same inversion takes a chain of its own, where the listed address returns
  // before the rule that marks the rest.
  EXPECT_NE(ip.find("-A pardus_mark_in_mac -m mac --mac-source 02:00:00:00:00:02 -j RETURN\n"), std::string::npos);
}

TEST(AutoRedirectRules, NamesThatWouldReshapeAScriptAreRefused) {
  // A quote would end the quoted name in the nftables script, a leading dash reads as an option, a
  // space splits the rule into more words, and the last name exceeds the 15 characters Linux
  // allows for an interface.
  for (const char* name : {"a\"b", "-x", "", "x y", "very_long_device_name"}) {
    auto o = Base();
    o.tunName = name;
    EXPECT_FALSE(AutoRedirect::New(o)) << name;
  }
}

}  // namespace
}  // namespace zelk::tun::redirect

namespace zelk::tun::redirect {
namespace {

// Covers user, port and interface filters in both script forms, which express them differently:
// nftables returns on users outside the included range, while iptables jumps to the select chain
// for users inside it.
TEST(AutoRedirectRules, MarkModeAppliesTheRoutingFiltersBeforeItMarks) {
  auto o = Base();
  o.markMode = true;
  o.excludeUID = {{65534, 65534}};
  o.includeUID = {{1000, 1999}};
  o.excludeDstPort = {{53, 53}};
  o.excludeInterface = {"eth9"};
  const auto t = NftScript(o, {}, {});
  EXPECT_NE(t.find("meta skuid { 65534 } return\n"), std::string::npos) << t;
  EXPECT_NE(t.find("meta skuid != { 1000-1999 } return\n"), std::string::npos);
  EXPECT_NE(t.find("iifname { \"eth9\" } return\n"), std::string::npos);
  // In mark mode the redirect chain goes by the mark instead of the outgoing interface, so this
  // replaces the oifname rule of the plain script.
  EXPECT_NE(t.find("meta mark != 8227 return\n"), std::string::npos);
  // A filter placed after the mark would come too late, since the packet would already be bound
  // for the device.
  EXPECT_LT(t.find("th dport { 53 } return"), t.find("meta mark set 8227"));
  const auto ip = IptablesScript(o, false, {}, {});
  EXPECT_NE(ip.find("-A pardus_mark_out -m owner --uid-owner 65534 -j RETURN\n"), std::string::npos) << ip;
  EXPECT_NE(ip.find("-A pardus_mark_out -m owner --uid-owner 1000-1999 -j pardus_select\n"), std::string::npos);
  EXPECT_NE(ip.find("-A pardus_mark_in -i eth9 -j RETURN\n"), std::string::npos);
  EXPECT_NE(ip.find("-A pardus_redirect -m mark ! --mark 8227 -j RETURN\n"), std::string::npos);
  // Local traffic is kept off entirely when "lo" is excluded.
  o.excludeInterface = {"lo"};
  // The bare return directly after the port rule can only come from the output chain; in
  // prerouting an iifname rule for "lo" follows there. It ends the chain before any local packet
  // is marked.
  EXPECT_NE(NftScript(o, {}, {}).find("th dport { 53 } return\nreturn\n"), std::string::npos);
}

}  // namespace
}  // namespace zelk::tun::redirect
