/*
 * Checks how the tunnel turns an inbound connection's metadata into a proxy and the rule that
 * chose it, and what it logs on the way. Metadata is first normalised and mapped back to host
 * names, then resolveMetadata walks the rules, looking up the address or the owner process when a
 * rule asks. A shared rig supplies the tunnel, its proxies and a counting process lookup, and fake
 * rules record how often and with what they were called. Results are read from the returned
 * selection, from the metadata, which is changed in place, and from captured log lines.
 */
#include <gtest/gtest.h>

#include "kernel/tunnel/test_doubles.h"

namespace zelk::tunnel {
namespace {

using namespace testing;
using api::AdapterType;
using api::NetWork;

// The fixture hides tunnel::Selection, the result type of the same name, which is why Resolve
// spells that type with its namespace.
class Selection : public ::testing::Test {
 protected:
  // resolveMetadata is a coroutine, so the loop runs it to its end before returning. The caller
  // keeps its pointer to the same metadata and can check afterwards what the walk wrote into it.
  Result<tunnel::Selection> Resolve(const api::MetadataPtr& md) {
    return loop.Run([&]() { return rig.tunnel->resolveMetadata(md); });
  }
  Rig rig;
  // Declared after the rig and so destroyed before it.
  Loop loop;
};

// A host that is really an address moves to DstIP and leaves Host empty, an IPv4-mapped IPv6
// address is reduced to plain IPv4, and a domain name stays where it is without being resolved.
TEST(FixMetadata, AddressHostsBecomeDestinations) {
  auto md = Inbound(NetWork::TCP, "10.1.2.3", "", 80);
  Tunnel::fixMetadata(*md);
  EXPECT_EQ(md->Host, "");
  EXPECT_EQ(api::IPString(md->DstIP), "10.1.2.3");

  auto mapped = Inbound(NetWork::TCP, "", "::ffff:10.0.0.1", 80);
  Tunnel::fixMetadata(*mapped);
  EXPECT_EQ(api::IPString(mapped->DstIP), "10.0.0.1");

  auto named = Inbound(NetWork::TCP, "example.com", "", 80);
  Tunnel::fixMetadata(*named);
  EXPECT_EQ(named->Host, "example.com");
  EXPECT_FALSE(named->DstIP.has_value());
}

// A fixed copy only where fixing changes something, and the original left as it was.
TEST(FixMetadata, AFixedCopyOnlyWhereTheRecordChanges) {
  struct Case {
    const char* host;
    const char* ip;
    bool copied;
    const char* fixedHost;
    const char* fixedIP;
  } cases[] = {
      {"10.1.2.3", "", true, "", "10.1.2.3"},        {"10.1.2.3", "10.1.2.3", true, "", "10.1.2.3"},
      {"", "::ffff:10.0.0.1", true, "", "10.0.0.1"}, {"example.com", "", false, "", ""},
      {"example.com", "203.0.113.1", false, "", ""}, {"", "2001:db8::1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto md = Inbound(NetWork::UDP, c.host, c.ip, 53);
    // The record is the metadata printed as text, so comparing it before and after catches a
    // change to any field it prints.
    const auto before = MetadataRecord(*md);
    auto fixed = Tunnel::fixedCopy(*md);
    EXPECT_EQ(MetadataRecord(*md), before) << c.host << " " << c.ip;
    ASSERT_EQ(fixed != nullptr, c.copied) << c.host << " " << c.ip;
    // A null result here was expected, as the assertion above has already ended the test on a
    // mismatch.
    if (!fixed) continue;
    EXPECT_EQ(fixed->Host, c.fixedHost);
    EXPECT_EQ(api::IPString(fixed->DstIP), c.fixedIP);
  }
}

TEST_F(Selection, PreHandleMapsFakeAndRedirAddressesBack) {
  auto mapper = std::make_shared<FakeMapper>();
  mapper->fakePrefix = "198.18.";
  mapper->hosts = {{"198.18.0.5", "fake.example"}, {"203.0.113.7", "real.example"}, {"203.0.113.8", "hosted.example"}};
  auto hosts = std::make_shared<FakeHosts>();
  hosts->entries["hosted.example"] = HostValue{false, "", {IP("192.0.2.80")}};
  hosts->entries["alias.example"] = HostValue{true, "target.example", {}};
  rig.tunnel->SetDNS(DNS{nullptr, mapper, hosts});

  // A fake address means nothing outside the mapper, so it is dropped once the host is known and
  // DstIP ends up unset.
  auto fake = Inbound(NetWork::TCP, "", "198.18.0.5", 443);
  ASSERT_TRUE(rig.tunnel->preHandleMetadata(*fake).has_value());
  EXPECT_EQ(fake->Host, "fake.example");
  EXPECT_EQ(fake->DNSMode, api::DNSMode::FakeIP);
  EXPECT_FALSE(fake->DstIP.has_value());

  // Fake but unmapped: there is neither a host nor a usable address to dial, so this fails instead
  // of passing through.
  auto missing = Inbound(NetWork::TCP, "", "198.18.0.9", 443);
  auto err = rig.tunnel->preHandleMetadata(*missing);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "fake DNS record 198.18.0.9 missing");

  // A redir-host address is a real one, so it is kept next to the recovered name.
  auto redir = Inbound(NetWork::TCP, "", "203.0.113.7", 443);
  ASSERT_TRUE(rig.tunnel->preHandleMetadata(*redir).has_value());
  EXPECT_EQ(redir->Host, "real.example");
  EXPECT_EQ(redir->DNSMode, api::DNSMode::RedirHost);
  EXPECT_EQ(api::IPString(redir->DstIP), "203.0.113.7");

  auto hosted = Inbound(NetWork::TCP, "", "203.0.113.8", 443);
  ASSERT_TRUE(rig.tunnel->preHandleMetadata(*hosted).has_value());
  EXPECT_EQ(hosted->Host, "hosted.example");
  EXPECT_EQ(api::IPString(hosted->DstIP), "192.0.2.80");  // the hosts entry wins

  // An address nobody mapped, outside the fake range, is left alone.
  auto plain = Inbound(NetWork::TCP, "", "192.0.2.1", 443);
  ASSERT_TRUE(rig.tunnel->preHandleMetadata(*plain).has_value());
  EXPECT_EQ(plain->Host, "");

  // With a host name: an alias entry renames it.
  auto alias = Inbound(NetWork::TCP, "alias.example", "", 443);
  ASSERT_TRUE(rig.tunnel->preHandleMetadata(*alias).has_value());
  EXPECT_EQ(alias->Host, "target.example");
}

// A connection that names its proxy takes it directly. The hosts entry, the rule and the process
// mode are set up so that each would leave a trace if it were consulted.
TEST_F(Selection, SpecialProxyBypassesEverything) {
  auto hosts = std::make_shared<FakeHosts>();
  hosts->entries["example.com"] = HostValue{false, "", {IP("192.0.2.1")}};
  rig.tunnel->SetDNS(DNS{nullptr, nullptr, hosts});
  // In this mode an ordinary connection is looked up even without a rule asking, so a count of
  // zero shows that the special proxy is handled earlier.
  rig.tunnel->SetFindProcessMode(process::FindProcessAlways);
  auto rule = MatchAll("DIRECT");
  rig.Rules({rule});
  auto special = rig.Add("Special");

  auto md = Inbound(NetWork::TCP, "example.com", "", 443);
  md->SpecialProxy = "Special";
  auto sel = Resolve(md);
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Proxy, special);
  EXPECT_EQ(sel->Rule, nullptr);
  EXPECT_EQ(rule->calls.load(), 0);
  EXPECT_EQ(rig.processLookups.load(), 0);
  EXPECT_FALSE(md->DstIP.has_value());  // no hosts lookup

  // An unknown special proxy is an error and does not fall back to the rules, although the rule
  // list would have matched.
  md->SpecialProxy = "Nowhere";
  auto missing = Resolve(md);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "proxy Nowhere not found");
}

// Global and Direct pick their outbound by its fixed name and return no rule, even though a rule
// matching everything is installed. Only Rule mode reaches that rule and reports it.
TEST_F(Selection, ModesChooseGlobalDirectOrRules) {
  auto proxy = rig.Add("Proxy");
  rig.Rules({MatchAll("Proxy")});
  struct Case {
    TunnelMode mode;
    std::string want;
  } cases[] = {{TunnelMode::Global, "GLOBAL"}, {TunnelMode::Direct, "DIRECT"}, {TunnelMode::Rule, "Proxy"}};
  for (const auto& c : cases) {
    rig.tunnel->SetMode(c.mode);
    auto sel = Resolve(Inbound(NetWork::TCP, "example.com", "", 443));
    ASSERT_TRUE(sel.has_value());
    EXPECT_EQ(sel->Proxy->Name(), c.want) << String(c.mode);
    EXPECT_EQ(sel->Rule != nullptr, c.mode == TunnelMode::Rule);
  }
}

TEST_F(Selection, FirstMatchingRuleWinsAndUnknownTargetsAreSkipped) {
  auto a = rig.Add("A");
  auto b = rig.Add("B");
  auto unknown = HostIs("example.com", "NoSuchProxy");
  auto first = HostIs("example.com", "A");
  auto second = HostIs("example.com", "B");
  auto other = HostIs("other.com", "B");
  // The walk passes over other, whose host differs, then over unknown, which matches but names no
  // existing proxy, and stops at first. The last rule is therefore never evaluated.
  rig.Rules({other, unknown, first, second});
  auto sel = Resolve(Inbound(NetWork::TCP, "example.com", "", 443));
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Proxy, a);
  EXPECT_EQ(sel->Rule, first);
  EXPECT_EQ(second->calls.load(), 0);
}

// An empty list still yields a usable selection. The null rule is what tells this fallback apart
// from a rule that chose DIRECT.
TEST_F(Selection, NothingMatchingGivesDirectWithoutRule) {
  LogCapture logs;
  rig.Rules({});
  auto md = Inbound(NetWork::TCP, "example.com", "", 443);
  auto sel = Resolve(md);
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Proxy, rig.proxies["DIRECT"]);
  EXPECT_EQ(sel->Rule, nullptr);
  EXPECT_TRUE(logs.WaitFor("[Rule] use default rules"));
}

TEST_F(Selection, PassSkipsToTheNextRule) {
  auto pass = rig.Add("PASS", AdapterType::Pass);
  auto group = rig.Add("Group", AdapterType::Selector);
  group->member = pass;  // the selector currently points at PASS
  auto b = rig.Add("B");
  // The first rule reaches PASS through the group's current member and the second names it
  // directly. Both are skipped, which leaves B.
  rig.Rules({MatchAll("Group"), MatchAll("PASS"), MatchAll("B")});
  auto sel = Resolve(Inbound(NetWork::TCP, "example.com", "", 443));
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Proxy, b);
}

// A rematch outbound is no final choice: it writes its name and sub-rule into the metadata, and
// the walk starts again in that sub-rule list.
TEST_F(Selection, RematchFollowsSubRulesAndStopsOnCycles) {
  LogCapture logs;
  auto r1 = rig.Add("R1", AdapterType::Rematch);
  r1->rematchName = "R1";
  r1->rematchSubRule = "sub1";
  auto r2 = rig.Add("R2", AdapterType::Rematch);
  r2->rematchName = "R2";
  r2->rematchSubRule = "sub2";
  auto hk = rig.Add("HK");

  // Two different rematches are each applied once and lead to HK.
  rig.Rules({MatchAll("R1")}, {{"sub1", {MatchAll("R2")}}, {"sub2", {MatchAll("HK")}}});
  auto md = Inbound(NetWork::TCP, "example.com", "", 443);
  auto sel = Resolve(md);
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Proxy, hk);
  EXPECT_EQ(md->SpecialRules, "sub2");
  EXPECT_EQ(md->RematchName, "R2");
  EXPECT_TRUE(logs.WaitFor("[Rule] rematch proxy R1 update metadata to rematch-name=\"R1\" sub-rule=\"sub1\""));
  EXPECT_TRUE(logs.WaitFor("[Rule] use sub2 rules"));

  // A sub-rule list leading back to the same rematch ends on it.
  auto back = MatchAll("R1");
  rig.Rules({MatchAll("R1")}, {{"sub1", {back}}});
  // R1 leads to sub1, whose rule leads to R1 again. The second visit ends the walk with R1 as the
  // proxy and the rule inside sub1, not the one in the main list, as its rule.
  auto cyc = Inbound(NetWork::TCP, "example.com", "", 443);
  auto looped = Resolve(cyc);
  ASSERT_TRUE(looped.has_value());
  EXPECT_EQ(looped->Proxy, r1);
  EXPECT_EQ(looped->Rule, back);
  EXPECT_TRUE(logs.WaitFor("[Rule] rematch cycle detected on R1"));
}

TEST_F(Selection, RematchThatFailsEndsOnIt) {
  LogCapture logs;
  auto broken = rig.Add("Broken", AdapterType::Rematch);
  // The failure is injected through the outbound's dial, and its text comes back in the log line
  // as the reason the metadata was not updated.
  broken->dial = [](Context, api::MetadataPtr) -> netio::Task<Result<api::ConnPtr>> { co_return Fail(Error("boom")); };
  // Reached through a group: the walk stops at the rematch outbound.
  auto group = rig.Add("G", AdapterType::Selector);
  group->member = broken;
  auto rule = MatchAll("G");
  // The DIRECT rule would match too, but a failed rematch ends the walk instead of skipping to the
  // next rule.
  rig.Rules({rule, MatchAll("DIRECT")});
  auto sel = Resolve(Inbound(NetWork::TCP, "example.com", "", 443));
  ASSERT_TRUE(sel.has_value());
  EXPECT_EQ(sel->Proxy, broken);
  EXPECT_EQ(sel->Rule, rule);
  EXPECT_TRUE(logs.WaitFor("[Rule] rematch proxy Broken failed to update metadata: boom"));
}

TEST_F(Selection, UDPSkipsProxiesWithoutUDP) {
  LogCapture logs;
  auto tcpOnly = rig.Add("TCPOnly");
  tcpOnly->udp = false;
  // The sole rule is skipped for UDP, so the walk runs off the end of the list and gives DIRECT
  // with no rule. The same rule then serves TCP.
  rig.Rules({MatchAll("TCPOnly")});
  auto udp = Resolve(Inbound(NetWork::UDP, "example.com", "", 53));
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ(udp->Proxy, rig.proxies["DIRECT"]);
  EXPECT_EQ(udp->Rule, nullptr);
  EXPECT_TRUE(logs.WaitFor("TCPOnly UDP is not supported"));
  auto tcp = Resolve(Inbound(NetWork::TCP, "example.com", "", 53));
  ASSERT_TRUE(tcp.has_value());
  EXPECT_EQ(tcp->Proxy, tcpOnly);
}

TEST_F(Selection, ResolveIPAndFindProcessRunAtMostOnce) {
  auto resolver = std::make_shared<FakeResolver>();
  resolver->answers["example.com"] = IP("93.184.216.34");
  rig.tunnel->SetDNS(DNS{resolver, nullptr, nullptr});
  auto rule = MatchAll("DIRECT");
  rule->askIP = true;
  rule->askProcess = true;
  rig.Rules({rule, rule});  // the second would ask again if the first had not matched
  auto md = Inbound(NetWork::TCP, "example.com", "", 443);
  // The inbound's own address and port become the first peer handed to the process lookup.
  md->InIP = IP("127.0.0.1");
  md->InPort = 7890;
  ASSERT_TRUE(Resolve(md).has_value());
  EXPECT_EQ(resolver->Asked(), 1u);
  EXPECT_EQ(api::IPString(md->DstIP), "93.184.216.34");
  EXPECT_EQ(rig.processLookups.load(), 1);
  {
    // The lookup tells the client's socket by the address the inbound accepted it on, then
    // (a transparent inbound's) by the destination.
    std::lock_guard lock(rig.peerMu);
    ASSERT_EQ(rig.lastPeers.size(), 2u);
    EXPECT_EQ(rig.lastPeers[0].ip.to_string(), "127.0.0.1");
    EXPECT_EQ(rig.lastPeers[0].port, 7890);
    EXPECT_EQ(rig.lastPeers[1].ip.to_string(), "93.184.216.34");
    EXPECT_EQ(rig.lastPeers[1].port, 443);
  }
  EXPECT_EQ(md->Process, "curl");
  EXPECT_EQ(md->ProcessPath, "/usr/bin/curl");
  EXPECT_EQ(md->Uid, 1000u);

  // A hosts entry gives the address up front: no resolution at all.
  auto hosts = std::make_shared<FakeHosts>();
  hosts->entries["example.com"] = HostValue{false, "", {IP("192.0.2.1")}};
  rig.tunnel->SetDNS(DNS{resolver, nullptr, hosts});
  auto hosted = Inbound(NetWork::TCP, "example.com", "", 443);
  ASSERT_TRUE(Resolve(hosted).has_value());
  // The count carries over from the first connection, so still being 1 means this one asked
  // nothing, although the rule requests an address again.
  EXPECT_EQ(resolver->Asked(), 1u);
  EXPECT_EQ(api::IPString(hosted->DstIP), "192.0.2.1");
}

TEST_F(Selection, SystemResolverStandsInWithoutAMainOne) {
  auto system = std::make_shared<FakeResolver>();
  system->answers["example.com"] = IP("192.0.2.9");
  // Only the fourth slot is filled, so DNS::Default falls through to the system resolver.
  rig.tunnel->SetDNS(DNS{nullptr, nullptr, nullptr, system});
  auto rule = MatchAll("DIRECT");
  rule->askIP = true;
  rig.Rules({rule});
  auto md = Inbound(NetWork::TCP, "example.com", "", 443);
  ASSERT_TRUE(Resolve(md).has_value());
  EXPECT_EQ(system->Asked(), 1u);
  EXPECT_EQ(api::IPString(md->DstIP), "192.0.2.9");
}

// The resolver has no answers. The error is logged, DstIP stays unset and the rule still gets to
// match, so selection succeeds.
TEST_F(Selection, FailedResolutionIsOnlyLogged) {
  LogCapture logs;
  auto resolver = std::make_shared<FakeResolver>();
  rig.tunnel->SetDNS(DNS{resolver, nullptr, nullptr});
  auto rule = MatchAll("DIRECT");
  rule->askIP = true;
  rig.Rules({rule});
  auto md = Inbound(NetWork::TCP, "nowhere.example", "", 443);
  ASSERT_TRUE(Resolve(md).has_value());
  EXPECT_EQ(resolver->Asked(), 1u);
  EXPECT_FALSE(md->DstIP.has_value());
  EXPECT_TRUE(logs.WaitFor("[DNS] resolve nowhere.example error: couldn't find ip"));
}

TEST_F(Selection, ProcessLookupModes) {
  auto rule = MatchAll("DIRECT");
  rule->askProcess = true;
  rig.Rules({rule});
  // lookups counts calls of the process finder, and handed tells whether the rule was given a way
  // to ask for one. Always looks up ahead of the rules and hands over nothing, so it works in
  // Global mode too. Strict leaves the asking to the rule. Inner connections are not looked up in
  // either mode, though Strict still hands the rule its helper.
  struct Case {
    process::FindProcessMode fpm;
    TunnelMode mode;
    api::Type type;
    int lookups;
    bool handed;
  } cases[] = {
      {process::FindProcessAlways, TunnelMode::Rule, api::Type::Inner, 0, false},
      {process::FindProcessAlways, TunnelMode::Global, api::Type::Socks5, 1, false},
      {process::FindProcessAlways, TunnelMode::Rule, api::Type::Socks5, 1, false},
      {process::FindProcessOff, TunnelMode::Rule, api::Type::Socks5, 0, false},
      {process::FindProcessStrict, TunnelMode::Rule, api::Type::Socks5, 1, true},
      {process::FindProcessStrict, TunnelMode::Rule, api::Type::Inner, 0, true},
  };
  for (const auto& c : cases) {
    rig.processLookups = 0;
    rule->sawFindProcess = false;
    rig.tunnel->SetFindProcessMode(c.fpm);
    rig.tunnel->SetMode(c.mode);
    ASSERT_TRUE(Resolve(Inbound(NetWork::TCP, "example.com", "", 443, c.type)).has_value());
    EXPECT_EQ(rig.processLookups.load(), c.lookups) << c.fpm.String() << " " << String(c.mode);
    // In Global mode the rule does not run, so its flag would say nothing.
    if (c.mode == TunnelMode::Rule) {
      EXPECT_EQ(rule->sawFindProcess, c.handed) << c.fpm.String();
    }
  }
}

// The probe rule asks whether a named proxy ends at a PASS-RULE outbound. G does so through its
// current member, and a name that does not exist answers false instead of failing.
TEST_F(Selection, CheckPassRuleFollowsGroups) {
  auto passRule = rig.Add("PASS-RULE", AdapterType::PassRule);
  auto group = rig.Add("G", AdapterType::Selector);
  group->member = passRule;
  auto probe = MatchAll("DIRECT");
  rig.Rules({probe});
  for (auto [name, want] :
       {std::pair{"G", true}, std::pair{"PASS-RULE", true}, std::pair{"DIRECT", false}, std::pair{"Nope", false}}) {
    probe->passRuleName = name;
    ASSERT_TRUE(Resolve(Inbound(NetWork::TCP, "example.com", "", 443)).has_value());
    EXPECT_EQ(probe->passRuleSeen, want) << name;
  }
}

// With no proxies left, both the fallback for an empty rule list and Global mode report the
// missing outbound by name.
TEST_F(Selection, MissingDirectOrGlobalIsAnError) {
  rig.proxies.clear();
  rig.Publish();
  rig.Rules({});
  auto sel = Resolve(Inbound(NetWork::TCP, "example.com", "", 443));
  ASSERT_FALSE(sel.has_value());
  EXPECT_EQ(sel.error().Message(), "proxy DIRECT not found");
  rig.tunnel->SetMode(TunnelMode::Global);
  auto global = Resolve(Inbound(NetWork::TCP, "example.com", "", 443));
  ASSERT_FALSE(global.has_value());
  EXPECT_EQ(global.error().Message(), "proxy GLOBAL not found");
}

TEST_F(Selection, LogLines) {
  LogCapture logs;
  auto [near, far] = deadline::Pipe();
  (void)far;
  // The log prints the last name first and the first one in brackets, so this chain reads
  // Proxy[HK-01].
  api::Chain chain{"HK-01", "Proxy"};
  ChainConn conn(near, chain);
  auto md = Inbound(NetWork::TCP, "example.com", "", 443);
  const std::string src = md->SourceDetail();
  auto withPayload = HostIs("example.com", "Proxy");
  auto noPayload = MatchAll("Proxy");

  rig.tunnel->logMetadata(*md, withPayload, conn);
  rig.tunnel->logMetadata(*md, noPayload, conn);
  // Without a rule the wording depends on the mode: Rule says that nothing matched, while Global
  // and Direct print their fixed outbound name instead of the chain.
  rig.tunnel->logMetadata(*md, nullptr, conn);
  rig.tunnel->SetMode(TunnelMode::Global);
  rig.tunnel->logMetadata(*md, nullptr, conn);
  rig.tunnel->SetMode(TunnelMode::Direct);
  rig.tunnel->logMetadata(*md, nullptr, conn);
  // Direct mode is still set here, yet the line shows the chain, so a special proxy takes
  // precedence over the mode.
  md->SpecialProxy = "HK-01";
  rig.tunnel->logMetadata(*md, nullptr, conn);
  md->SpecialProxy.clear();
  auto udp = Inbound(NetWork::UDP, "", "192.0.2.1", 53);
  // A failed dial writes the rule as Domain/example.com, where the success lines write
  // Domain(example.com). Without a rule the match part is left out.
  rig.tunnel->logMetadataErr(*md, withPayload, *rig.proxies["DIRECT"], Error("refused"));
  rig.tunnel->logMetadataErr(*udp, nullptr, *rig.proxies["DIRECT"], Error("refused"));

  const std::string want[] = {
      "[TCP] " + src + " --> example.com:443 match Domain(example.com) using Proxy[HK-01]",
      "[TCP] " + src + " --> example.com:443 match Match using Proxy[HK-01]",
      "[TCP] " + src + " --> example.com:443 doesn't match any rule using Proxy[HK-01]",
      "[TCP] " + src + " --> example.com:443 using GLOBAL",
      "[TCP] " + src + " --> example.com:443 using DIRECT",
      "[TCP] " + src + " --> example.com:443 using Proxy[HK-01]",
      "[TCP] dial DIRECT (match Domain/example.com) " + src + " --> example.com:443 error: refused",
      "[UDP] dial DIRECT " + udp->SourceDetail() + " --> 192.0.2.1:53 error: refused",
  };
  ASSERT_TRUE(Eventually([&] { return logs.Events().size() >= std::size(want); })) << logs.Dump();
  for (const auto& w : want) EXPECT_TRUE(logs.Has(w)) << w << "\n" << logs.Dump();
  auto events = logs.Events();
  // The six successful lines come first, as events 0 to 5, so event 6 is the first failed dial and
  // has the higher level.
  EXPECT_EQ(events[0].LogLevel, log::LogLevel::Info);
  EXPECT_EQ(events[6].LogLevel, log::LogLevel::Warning);
}

// Text fields are quoted and an empty one is still printed, while the network and port appear
// bare.
TEST(MetadataRecord, NamesItsFields) {
  auto md = Inbound(NetWork::UDP, "", "", 53);
  auto text = MetadataRecord(*md);
  EXPECT_NE(text.find("NetWork:udp"), std::string::npos) << text;
  EXPECT_NE(text.find("SrcIP:\"192.168.1.5\""), std::string::npos) << text;
  EXPECT_NE(text.find("Host:\"\""), std::string::npos) << text;
  EXPECT_NE(text.find("DstPort:53"), std::string::npos) << text;
}

}  // namespace
}  // namespace zelk::tunnel
