/*
 * Sends rule lines through the splitter and ParseRule, then matches the resulting rules against a
 * made-up connection and checks type, payload, adapter and how often the rule asked for an address
 * or a process. FakeTunnel answers those two requests, and Evaluate builds a new one per call so
 * its counts start at zero, while the Metadata belongs to the caller and keeps what a match wrote
 * into it. Tests needing geo data or a rule set use the RuleKeywordsTest fixture; the
 * RuleParseTest ones need neither. Loader, geodata mode and geo caches are shared by the whole
 * process, so a test that changes them has to restore them.
 */
#include "kernel/rules/parse.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "kernel/common/log/log.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/geodata/geodata.h"
#include "kernel/component/geodata/router/test_geo_files.h"
#include "kernel/component/geodata/router/test_home.h"
#include "kernel/component/mmdb/mmdb.h"
#include "kernel/component/mmdb/test_writer.h"
#include "kernel/rules/common/geo.h"
#include "kernel/rules/common/payload.h"
#include "kernel/rules/provider/provider.h"
#include "kernel/rules/provider/test_tunnel.h"

namespace zelk::rules {
namespace {

using api::Metadata;
using api::RuleType;

// Dereferences the parse result unchecked, so pass only literals known to be valid addresses.
netio::IPAddr IP(const char* text) { return *netio::ParseIP(text); }

// The tunnel's side of one selection: resolving gives 1.2.3.4 for a host, the owner is
// firefox of uid 1000; both count how often a rule asked.
struct FakeTunnel {
  int resolves = 0;
  int lookups = 0;
  // The callbacks read these two through `this` when they are called, so a test may change them
  // after construction, as long as it does so before matching.
  std::string processPath = "/usr/lib/firefox/firefox";
  uint32_t uid = 1000;
  api::RuleMatchHelper helper;

  // The callbacks capture this object and md by address. Don't copy or move a FakeTunnel, and keep
  // md alive as long as the helper is in use.
  explicit FakeTunnel(Metadata& md) {
    helper.ResolveIP = [this, &md]() -> netio::Task<void> {
      // Counted before the condition, so a rule that asks although the address is known, or there
      // is no host, still shows up in the count.
      ++resolves;
      if (!md.Host.empty() && !md.DstIP) md.DstIP = IP("1.2.3.4");
      co_return;
    };
    helper.FindProcess = [this, &md]() -> netio::Task<void> {
      ++lookups;
      md.ProcessPath = processPath;
      // Takes the text after the last slash. With no slash rfind gives npos, and npos + 1 wraps to
      // 0, so the whole string is kept and an empty path gives an empty name.
      md.Process = processPath.substr(processPath.rfind('/') + 1);
      md.Uid = uid;
      co_return;
    };
  }
};

// A TCP connection from 192.168.1.5:50000 through the HTTP inbound "in-http" (port 7890) to
// www.a.test:443, destination address not yet known.
Metadata Connection() {
  // Returned by value, so field changes made by one case, and addresses or geo codes stored during
  // a match, don't reach the next.
  Metadata md;
  md.NetWork = api::NetWork::TCP;
  md.Type = api::Type::HTTP;
  md.SrcIP = IP("192.168.1.5");
  // Several values are chosen to fall inside ranges used in the keyword table: 50000 lies in
  // 49000-51000, and the DSCP of 10 in 8-12. Changing one here means checking that table.
  md.SrcPort = 50000;
  md.DstPort = 443;
  md.InPort = 7890;
  md.InName = "in-http";
  md.InUser = "alice";
  md.Host = "www.a.test";
  md.DSCP = 10;
  return md;
}

// Errors are returned, not asserted, so the same helper serves cases that must fail. Without a map
// a SUB-RULE line has no lists to search; other keywords don't use it.
Result<api::RulePtr> Parse(std::string_view line, common::SubRuleMapPtr subRules = nullptr) {
  const auto parts = common::ParseRulePayload(line, true);
  return ParseRule(parts.Keyword, parts.Payload(), parts.Target, parts.Params, subRules);
}

// Copies of the counts, since the tunnel they come from ends with Evaluate.
struct Outcome {
  api::MatchResult result;
  int resolves = 0;
  int lookups = 0;
};

// Runs the match coroutine to its end before reading the counts. Because md is changed in place, a
// second call with the same md may find the address already known and report no resolve.
Outcome Evaluate(api::Rule& rule, Metadata& md) {
  FakeTunnel tunnel(md);
  Outcome out;
  out.result = testing::RunTask([&] { return rule.Match(md, tunnel.helper); });
  out.resolves = tunnel.resolves;
  out.lookups = tunnel.lookups;
  return out;
}

// What a matching case should ask the tunnel for: Address means one resolve if the destination is
// unknown, Process means one owner lookup, Nothing means neither.
enum class Needs { Nothing, Address, Process };

// Geo data in a temporary home: the site list "cn" holds a.test; the country database puts
// 1.2.3.0/24 in CN; the ASN database gives 1.2.3.0/24 AS 64500 and 192.168.1.0/24 AS 64501.
class GeoHome {
 public:
  // The files are written first and the databases reloaded and caches cleared afterwards, so
  // lookups use this data and not what an earlier test loaded.
  GeoHome() {
    using geodata::router::Domain;
    using geodata::router::Domain_Type;
    using geodata::router::GeoSite;
    home_.Write("GeoSite.dat", geodata::router::testing::EncodeGeoSiteList(
                                   {GeoSite{"cn", {Domain{Domain_Type::Domain, "a.test", {}}}}}));
    namespace mt = mmdb::testing;
    mt::Writer country("GeoLite2-Country");
    country.Insert("1.2.3.0/24", mt::Map{{"country", mt::Map{{"iso_code", "CN"}}}});
    home_.Write("Country.mmdb", country.Bytes());
    mt::Writer asn("GeoLite2-ASN");
    asn.Insert("1.2.3.0/24", mt::Map{{"autonomous_system_number", mt::Value::Uint32(64500)},
                                     {"autonomous_system_organization", "Test AS"}});
    // This network has no organization on purpose: it shows how an AS number without a name is
    // stored on the connection.
    asn.Insert("192.168.1.0/24", mt::Map{{"autonomous_system_number", mt::Value::Uint32(64501)}});
    home_.Write("ASN.mmdb", asn.Bytes());
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
  }
  // The body runs before home_ is destroyed, so the data read from the temporary files is dropped
  // while the directory still exists, and the next test starts without it.
  ~GeoHome() {
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
  }

 private:
  geodata::router::testing::TempHome home_;
};

class RuleKeywordsTest : public ::testing::Test {
 protected:
  // Declared before tunnel_, so the geo data is in place before the tunnel is built and outlives
  // it on the way down.
  GeoHome geo_;

  void SetUp() override {
    // The rule set "hosts" holds the one host of the connection.
    tunnel_->Add(provider::NewInlineProvider("hosts", api::provider::RuleBehavior::Domain, {"www.a.test"}, nullptr));
    // Filled through the local pointer and then stored. The inner line is parsed without a map, so
    // the list holds no reference back to its own map and can be freed.
    auto lists = std::make_shared<common::SubRuleMap>();
    (*lists)["list1"].push_back(*Parse("DOMAIN-SUFFIX,a.test,FromList"));
    sub_rules_ = lists;
  }

  provider::testing::ScopedTunnel tunnel_;
  common::SubRuleMapPtr sub_rules_;
};

// Runs each line once against a connection it must match and, where possible, once against one it
// must not, checking the tunnel's counts both times.
TEST_F(RuleKeywordsTest, EveryKeywordMatchesItsConnectionOnly) {
  using Change = std::function<void(Metadata&)>;
  // Leaves the connection as it is. As a hit it says the base connection already matches; as a
  // miss it says the base connection does not, and the hit had to change something.
  const Change same = [](Metadata&) {};
  struct Case {
    std::string line;
    RuleType type;
    std::string payload;
    Needs needs;
    Change hit;   // applied to Connection(): must match
    // Empty for the process rules as well: their answer depends on the owner the tunnel reports,
    // so they get a separate miss in the loop.
    Change miss;  // must not match; empty for MATCH
    // SUB-RULE is the exception: it answers with the adapter of the rule that matched inside the
    // list, "FromList", not with the list's name.
    std::string adapter = "X";
  };
  const std::vector<Case> cases = {
      {"DOMAIN,WWW.A.test,X", RuleType::Domain, "www.a.test", Needs::Nothing, same,
       [](Metadata& m) { m.Host = "a.test"; }},
      {"DOMAIN-SUFFIX,a.test,X", RuleType::DomainSuffix, "a.test", Needs::Nothing, same,
       [](Metadata& m) { m.Host = "wwwa.test"; }},
      {"DOMAIN-KEYWORD,w.a,X", RuleType::DomainKeyword, "w.a", Needs::Nothing, same,
       [](Metadata& m) { m.Host = "a.test"; }},
      {"DOMAIN-WILDCARD,*.a.t?st,X", RuleType::DomainWildcard, "*.a.t?st", Needs::Nothing, same,
       [](Metadata& m) { m.Host = "a.test"; }},
      // The sniffed host wins over the host the connection was opened with.
      {"DOMAIN-REGEX,^(www|api)\\.A,X", RuleType::DomainRegex, "^(www|api)\\.A", Needs::Nothing,
       [](Metadata& m) { m.Host = "x.test", m.SniffHost = "api.a.test"; },
       [](Metadata& m) { m.SniffHost = "x.a.test"; }},
      {"GEOSITE,cn,X", RuleType::GeoSite, "cn", Needs::Nothing, same, [](Metadata& m) { m.Host = "b.test"; }},
      {"GEOIP,CN,X", RuleType::GeoIP, "cn", Needs::Address, same, [](Metadata& m) { m.DstIP = IP("5.5.5.5"); }},
      {"GEOIP,lan,X,no-resolve", RuleType::GeoIP, "lan", Needs::Nothing, [](Metadata& m) { m.DstIP = IP("fe80::1"); },
       same},
      {"SRC-GEOIP,LAN,X", RuleType::SrcGeoIP, "lan", Needs::Nothing, same,
       [](Metadata& m) { m.SrcIP = IP("8.8.8.8"); }},
      {"IP-ASN,64500,X", RuleType::IPASN, "64500", Needs::Address, same, [](Metadata& m) { m.DstIP = IP("5.5.5.5"); }},
      {"SRC-IP-ASN,64501,X", RuleType::SrcIPASN, "64501", Needs::Nothing, same,
       [](Metadata& m) { m.SrcIP = IP("10.0.0.1"); }},
      {"IP-CIDR,1.2.3.4/8,X", RuleType::IPCIDR, "1.2.3.4/8", Needs::Address, same,
       [](Metadata& m) { m.DstIP = IP("2.2.3.4"); }},
      {"IP-CIDR,1.0.0.0/8,X,no-resolve", RuleType::IPCIDR, "1.0.0.0/8", Needs::Nothing,
       [](Metadata& m) { m.DstIP = IP("1.200.0.1"); }, same},
      {"IP-CIDR6,2001:db8:0::/32,X", RuleType::IPCIDR, "2001:db8::/32", Needs::Address,
       [](Metadata& m) { m.DstIP = IP("2001:db8::1"); }, [](Metadata& m) { m.DstIP = IP("::ffff:1.2.3.4"); }},
      {"IP-CIDR,192.168.0.0/16,X,src", RuleType::SrcIPCIDR, "192.168.0.0/16", Needs::Nothing, same,
       [](Metadata& m) { m.SrcIP = IP("10.0.0.1"); }},
      {"SRC-IP-CIDR,192.168.1.0/24,X", RuleType::SrcIPCIDR, "192.168.1.0/24", Needs::Nothing, same,
       [](Metadata& m) { m.SrcIP = IP("192.168.2.5"); }},
      {"IP-SUFFIX,0.0.0.4/2,X", RuleType::IPSuffix, "0.0.0.4/2", Needs::Address, same,
       [](Metadata& m) { m.DstIP = IP("10.1.2.6"); }},
      {"SRC-IP-SUFFIX,0.0.0.5/8,X", RuleType::SrcIPSuffix, "0.0.0.5/8", Needs::Nothing, same,
       [](Metadata& m) { m.SrcIP = IP("192.168.1.6"); }},
      {"SRC-PORT,49000-51000,X", RuleType::SrcPort, "49000-51000", Needs::Nothing, same,
       [](Metadata& m) { m.SrcPort = 51001; }},
      {"DST-PORT,80/443/8000-8080,X", RuleType::DstPort, "80/443/8000-8080", Needs::Nothing,
       [](Metadata& m) { m.DstPort = 8080; }, [](Metadata& m) { m.DstPort = 8081; }},
      {"IN-PORT,7890,X", RuleType::InPort, "7890", Needs::Nothing, same, [](Metadata& m) { m.InPort = 7891; }},
      {"DSCP,8-12,X", RuleType::DSCP, "8-12", Needs::Nothing, same, [](Metadata& m) { m.DSCP = 13; }},
      {"IN-USER,bob/ alice,X", RuleType::InUser, "bob/ alice", Needs::Nothing, same,
       [](Metadata& m) { m.InUser = "Alice"; }},
      {"IN-NAME,in-http,X", RuleType::InName, "in-http", Needs::Nothing, same,
       [](Metadata& m) { m.InName = "in-socks"; }},
      {"IN-TYPE,socks/http,X", RuleType::InType, "SOCKS/HTTP", Needs::Nothing,
       [](Metadata& m) { m.Type = api::Type::Socks4; }, [](Metadata& m) { m.Type = api::Type::HTTPS; }},
      {"REMATCH-NAME,r1/r2,X", RuleType::RematchName, "r1/r2", Needs::Nothing,
       [](Metadata& m) { m.RematchName = "r2"; }, same},
      {"NETWORK,udp,X", RuleType::Network, "udp", Needs::Nothing, [](Metadata& m) { m.NetWork = api::NetWork::UDP; },
       same},
      {"PROCESS-NAME,Firefox,X", RuleType::ProcessName, "Firefox", Needs::Process, same, nullptr},
      {"PROCESS-PATH,/usr/lib/firefox/firefox,X", RuleType::ProcessPath, "/usr/lib/firefox/firefox", Needs::Process,
       same, nullptr},
      {"PROCESS-NAME-REGEX,^fire,X", RuleType::ProcessNameRegex, "^fire", Needs::Process, same, nullptr},
      {"PROCESS-PATH-REGEX,/LIB/,X", RuleType::ProcessPathRegex, "/LIB/", Needs::Process, same, nullptr},
      {"PROCESS-NAME-WILDCARD,fire*,X", RuleType::ProcessNameWildcard, "fire*", Needs::Process, same, nullptr},
      {"PROCESS-PATH-WILDCARD,/usr/*/FIREFOX,X", RuleType::ProcessPathWildcard, "/usr/*/FIREFOX", Needs::Process, same,
       nullptr},
      {"UID,500-1500,X", RuleType::Uid, "500-1500", Needs::Process, same, nullptr},
      {"RULE-SET,hosts,X", RuleType::RuleSet, "hosts", Needs::Nothing, same, [](Metadata& m) { m.Host = "b.test"; }},
      {"SUB-RULE,(NETWORK,UDP),list1", RuleType::SubRules, "(NETWORK,UDP)", Needs::Nothing,
       [](Metadata& m) { m.NetWork = api::NetWork::UDP; }, same, "FromList"},
      {"AND,((DOMAIN,www.a.test),(NETWORK,TCP)),X", RuleType::AND, "((Domain,www.a.test) && (Network,tcp))",
       Needs::Nothing, same, [](Metadata& m) { m.NetWork = api::NetWork::UDP; }},
      {"OR,((DST-PORT,80),(DST-PORT,443)),X", RuleType::OR, "((DstPort,80) || (DstPort,443))", Needs::Nothing, same,
       [](Metadata& m) { m.DstPort = 22; }},
      {"NOT,((IP-CIDR,10.0.0.0/8,no-resolve)),X", RuleType::NOT, "(!(IPCIDR,10.0.0.0/8))", Needs::Nothing, same,
       [](Metadata& m) { m.DstIP = IP("10.9.9.9"); }},
      {"MATCH,X", RuleType::Match, "", Needs::Nothing, same, nullptr},
  };
  // Process rules miss for another owner (below).
  const std::set<RuleType> processKinds = {RuleType::ProcessName,
                                           RuleType::ProcessPath,
                                           RuleType::ProcessNameRegex,
                                           RuleType::ProcessPathRegex,
                                           RuleType::ProcessNameWildcard,
                                           RuleType::ProcessPathWildcard,
                                           RuleType::Uid};

  // Gathers the keywords the table really runs, to be compared with the full list after the loop.
  std::set<std::string> keywords;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    keywords.insert(common::ParseRulePayload(c.line, true).Keyword);
    auto rule = Parse(c.line, sub_rules_);
    // ASSERT leaves the whole test on failure, so the dereferences below only run on a rule that
    // was built.
    ASSERT_TRUE(rule.has_value()) << rule.error().Message();
    EXPECT_EQ((*rule)->RuleType(), c.type);
    EXPECT_EQ((*rule)->Payload(), c.payload);

    Metadata hit = Connection();
    c.hit(hit);
    // Must be read before the match, which fills in DstIP. For "GEOIP,CN" it is true and one
    // resolve is expected; the IP-CIDR6 hit sets an address itself, so none is.
    const bool unresolved = !hit.DstIP;
    const Outcome h = Evaluate(**rule, hit);
    EXPECT_TRUE(h.result.Matched);
    EXPECT_EQ(h.result.Adapter, c.adapter);
    // The address is asked for only by destination rules without no-resolve and only while
    // it is unknown; the owner only by the process rules.
    EXPECT_EQ(h.resolves, c.needs == Needs::Address && unresolved ? 1 : 0);
    EXPECT_EQ(h.lookups, c.needs == Needs::Process ? 1 : 0);

    if (processKinds.count(c.type)) {
      Metadata miss = Connection();
      // Built by hand because Evaluate would report the default owner. The connection stays the
      // same and only the owner differs: curl instead of firefox, and uid 2000, outside 500-1500.
      FakeTunnel tunnel(miss);
      tunnel.processPath = "/usr/bin/curl";
      tunnel.uid = 2000;
      const auto m = testing::RunTask([&] { return (*rule)->Match(miss, tunnel.helper); });
      EXPECT_FALSE(m.Matched);
      EXPECT_EQ(m.Adapter, "");
      // A miss costs a lookup too, since the rule can't decide before the owner is known.
      EXPECT_EQ(tunnel.lookups, 1);
      continue;
    }
    // Of the cases that get this far, only MATCH has no miss, because it matches any connection.
    if (!c.miss) continue;
    Metadata miss = Connection();
    c.miss(miss);
    // The address cases in the table all set DstIP in their miss, so no resolve is expected from
    // them; a case added without one would be expected to ask once.
    const bool missUnresolved = !miss.DstIP;
    const Outcome m = Evaluate(**rule, miss);
    EXPECT_FALSE(m.result.Matched);
    // A rule set answers with its target either way.
    EXPECT_EQ(m.result.Adapter, c.type == RuleType::RuleSet ? c.adapter : "");
    EXPECT_EQ(m.resolves, c.needs == Needs::Address && missUnresolved ? 1 : 0);
    EXPECT_EQ(m.lookups, 0);
  }
  // Written out by hand, so a keyword listed here without a case in the table fails the
  // comparison, and so does a case whose keyword is not listed.
  const std::set<std::string> all = {"DOMAIN",
                                     "DOMAIN-SUFFIX",
                                     "DOMAIN-KEYWORD",
                                     "DOMAIN-WILDCARD",
                                     "DOMAIN-REGEX",
                                     "GEOSITE",
                                     "GEOIP",
                                     "SRC-GEOIP",
                                     "IP-ASN",
                                     "SRC-IP-ASN",
                                     "IP-CIDR",
                                     "IP-CIDR6",
                                     "SRC-IP-CIDR",
                                     "IP-SUFFIX",
                                     "SRC-IP-SUFFIX",
                                     "SRC-PORT",
                                     "DST-PORT",
                                     "IN-PORT",
                                     "DSCP",
                                     "IN-USER",
                                     "IN-NAME",
                                     "IN-TYPE",
                                     "PROCESS-NAME",
                                     "PROCESS-PATH",
                                     "PROCESS-NAME-REGEX",
                                     "PROCESS-PATH-REGEX",
                                     "PROCESS-NAME-WILDCARD",
                                     "PROCESS-PATH-WILDCARD",
                                     "REMATCH-NAME",
                                     "NETWORK",
                                     "UID",
                                     "RULE-SET",
                                     "SUB-RULE",
                                     "AND",
                                     "OR",
                                     "NOT",
                                     "MATCH"};
  EXPECT_EQ(keywords, all);
  // A set drops duplicates silently, so the count shows up a word entered twice above.
  EXPECT_EQ(all.size(), 37u);
}

// Reuses one Metadata across several rules on purpose, to see what a match leaves behind for the
// next.
TEST_F(RuleKeywordsTest, GeoResultsStayWithTheConnection) {
  // Database mode: the codes of a side are looked up once, an empty answer included.
  Metadata md = Connection();
  // In neither test database. With the address set, no resolve is needed and the lookup itself
  // comes back empty.
  md.DstIP = IP("5.5.5.5");
  EXPECT_FALSE(Evaluate(**Parse("GEOIP,cn,X"), md).result.Matched);
  ASSERT_TRUE(md.DstGeoIP.has_value());
  EXPECT_TRUE(md.DstGeoIP->empty());
  md.DstGeoIP = std::vector<std::string>{"us"};
  EXPECT_TRUE(Evaluate(**Parse("GEOIP,US,X"), md).result.Matched);

  md.DstIP = IP("1.2.3.9");
  EXPECT_TRUE(Evaluate(**Parse("IP-ASN,64500,X"), md).result.Matched);
  // Stored as number, space, organization.
  EXPECT_EQ(md.DstIPASN, "64500 Test AS");
  EXPECT_FALSE(Evaluate(**Parse("SRC-IP-ASN,64500,X"), md).result.Matched);
  EXPECT_EQ(md.SrcIPASN, "64501 ");

  // The cast works because ParseRule only widens the pointer type and keeps the GEOIP object. The
  // tests below call methods the general rule interface doesn't offer.
  auto geoip = std::dynamic_pointer_cast<common::GEOIP>(*Parse("GEOIP,cn,X"));
  ASSERT_TRUE(geoip);
  EXPECT_TRUE(geoip->MatchIp(IP("1.2.3.1")));
  EXPECT_EQ(geoip->GetRecodeSize(), 0);  // outside geodata mode
  EXPECT_EQ(geoip->GetIPMatcher().error().Message(), "not geodata mode");
  auto filter = geoip->DnsFallbackFilter();
  EXPECT_FALSE(filter->MatchIp(IP("1.2.3.1")));
  EXPECT_TRUE(filter->MatchIp(IP("5.5.5.5")));
  EXPECT_FALSE(filter->MatchIp(IP("10.0.0.1")));
  auto site = std::dynamic_pointer_cast<common::GEOSITE>(*Parse("GEOSITE,cn,X"));
  ASSERT_TRUE(site);
  EXPECT_EQ(site->GetRecodeSize(), 1);
  EXPECT_TRUE(site->MatchDomain("x.a.test"));
  EXPECT_FALSE(site->MatchDomain(""));
}

// A site list that is not loaded yet (the first match after a geo update emptied the cache)
// is read from its file on the blocking pool, not on the thread that matches; once loaded it is
// not read again.
TEST_F(RuleKeywordsTest, GeoSiteListsAreReadOffTheMatchingThread) {
  // The list may be read on another thread, so the recorded ids are guarded by a mutex.
  struct Reads {
    std::mutex mu;
    std::vector<std::thread::id> threads;
  };
  // Static because a member function of a local class can't use the automatic variables of the
  // function around it.
  static Reads reads;
  // Passes all four loads on to the standard loader, so matching gives the usual results, and
  // records the thread only for a site list read from a file.
  struct Recording final : geodata::router::LoaderImplementation {
    geodata::Loader standard = *geodata::GetGeoDataLoader("standard");
    Result<std::vector<geodata::router::Domain>> LoadSiteByPath(std::string_view file, std::string_view list) override {
      {
        // The inner block releases the lock before the file is read.
        std::lock_guard lock(reads.mu);
        reads.threads.push_back(std::this_thread::get_id());
      }
      return standard.LoadSiteByPath(file, list);
    }
    Result<std::vector<geodata::router::Domain>> LoadSiteByBytes(std::string_view b, std::string_view list) override {
      return standard.LoadSiteByBytes(b, list);
    }
    Result<std::vector<geodata::router::CIDR>> LoadIPByPath(std::string_view file, std::string_view code) override {
      return standard.LoadIPByPath(file, code);
    }
    Result<std::vector<geodata::router::CIDR>> LoadIPByBytes(std::string_view b, std::string_view code) override {
      return standard.LoadIPByBytes(b, code);
    }
  };
  auto rule = Parse("GEOSITE,cn,X");  // loads the list now, on this thread
  ASSERT_TRUE(rule);
  const std::string saved = geodata::LoaderName();
  geodata::RegisterGeoDataLoader("recording", [] { return std::make_unique<Recording>(); });
  geodata::SetLoader("recording");
  // The rule is already built and its list cached, so the cache has to be emptied after the
  // switch; otherwise no match would reach the recording loader.
  geodata::ClearGeoSiteCache();
  // Puts the loader back from a destructor, so it also happens when an ASSERT below leaves the
  // test early. Clearing the cache again drops what the recording loader had read.
  struct Restore {
    std::string name;
    ~Restore() {
      geodata::SetLoader(name);
      geodata::ClearGeoSiteCache();
    }
  } restore{saved};

  // The first match has to load the list and the second finds it loaded, so two matches must leave
  // exactly one recorded read.
  Metadata md = Connection();
  md.Host = "x.a.test";
  EXPECT_TRUE(Evaluate(**rule, md).result.Matched);
  md.Host = "b.test";
  EXPECT_FALSE(Evaluate(**rule, md).result.Matched);
  std::lock_guard lock(reads.mu);
  ASSERT_EQ(reads.threads.size(), 1u);
  // RunTask was called from this thread, so a different id shows the read was handed elsewhere.
  EXPECT_NE(reads.threads.front(), std::this_thread::get_id());
}

TEST_F(RuleKeywordsTest, SourceAndNoResolveParameters) {
  struct Case {
    std::string line;
    RuleType type;
    // Compared for RULE-SET lines only; the others leave it at {}, which is false and false.
    std::pair<bool, bool> ruleSetFlags;  // source, no-resolve
  };
  // Parameters compare case-sensitively; "src" implies no-resolve.
  const std::vector<Case> cases = {
      {"IP-CIDR,1.2.3.0/24,X,NO-RESOLVE", RuleType::IPCIDR, {}},
      {"IP-SUFFIX,0.0.0.4/8,X,src", RuleType::SrcIPSuffix, {}},
      {"RULE-SET,hosts,X,no-resolve", RuleType::RuleSet, {false, true}},
      {"RULE-SET,hosts,X,src", RuleType::RuleSet, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = Parse(c.line);
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ((*rule)->RuleType(), c.type);
    // Skips the other types before the cast, since a dynamic_cast to a reference throws on a rule
    // that is not a RuleSet.
    if (c.type != RuleType::RuleSet) continue;
    const auto& set = dynamic_cast<const provider::RuleSet&>(**rule);
    EXPECT_EQ(std::make_pair(set.IsSrc(), set.NoResolveIP()), c.ruleSetFlags);
  }
  // NO-RESOLVE is no parameter: the host is resolved and 1.2.3.4 matches.
  Metadata md = Connection();
  EXPECT_TRUE(Evaluate(**Parse(cases[0].line), md).result.Matched);
  EXPECT_EQ(md.DstIP, IP("1.2.3.4"));
}

TEST_F(RuleKeywordsTest, GeodataModeRemembersMatchedCountriesOnly) {
  geodata::router::testing::TempHome home;
  // The length is given because the fourth byte is zero: built from the literal alone, the string
  // would stop after three bytes and not hold the IPv4 address 1.2.3.0.
  home.Write("GeoIP.dat", geodata::router::testing::EncodeGeoIPList(
                              {geodata::router::GeoIP{"cn", {{std::string("\x01\x02\x03\x00", 4), 24}}}}));
  // Applies to the whole process, so it is switched on before the rule is parsed and stays on
  // until both matches are done.
  geodata::SetGeodataMode(true);
  auto rule = Parse("GEOIP,CN,X");
  ASSERT_TRUE(rule.has_value()) << rule.error().Message();
  // The list holds a single network, hence a size of 1. In database mode the same call gives 0.
  EXPECT_EQ(dynamic_cast<api::RuleGroup&>(**rule).GetRecodeSize(), 1);
  Metadata far = Connection();
  far.DstIP = IP("5.5.5.5");
  EXPECT_FALSE(Evaluate(**rule, far).result.Matched);
  // A miss leaves the field unset, whereas database mode stores an empty list. Another country's
  // rule must therefore still do its own check.
  EXPECT_FALSE(far.DstGeoIP.has_value());
  Metadata near = Connection();
  EXPECT_TRUE(Evaluate(**rule, near).result.Matched);
  EXPECT_EQ(near.DstGeoIP, std::vector<std::string>{"cn"});
  // Back to database mode, with the cached list dropped, because later tests in the same process
  // expect it.
  geodata::SetGeodataMode(false);
  geodata::ClearGeoIPCache();
}

// Compares whole messages, so rewording an error text means changing it here as well.
TEST(RuleParseTest, ErrorsCarryTheirTexts) {
  struct Case {
    std::string line;
    std::string error;
  };
  // The first two errors come from ParseRule itself, the others from the constructors it calls.
  // The numeric ones sit just past a limit: prefix length 33 for an IPv4 address, DSCP 64 where 63
  // is the highest. The last line shows that a logic rule takes no trailing parameter.
  const std::vector<Case> cases = {
      {"DOMAIN,,X", "missing subsequent parameters: DOMAIN"},
      {"FOO,bar,X", "unsupported rule type: FOO"},
      {"IP-CIDR,1.2.3.4,X", "payloadRule error"},
      {"IP-CIDR,1.2.3.4/33,X", "payloadRule error"},
      {"IP-CIDR,fe80::1%eth0/64,X", "payloadRule error"},
      {"IP-SUFFIX,abc/8,X", "payloadRule error"},
      {"DST-PORT,*,X", "payloadRule error"},
      {"DST-PORT,80-x,X", "payloadRule error, invalid range: 80-x"},
      {"UID,a,X", "payloadRule error, invalid range: a"},
      {"DSCP,64,X", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,1--2,X", "parse DSCP rule fail: invalid range: 1--2"},
      {"IN-USER,a//b,X", "in user couldn't be empty"},
      {"IN-NAME,/,X", "in name couldn't be empty"},
      {"IN-TYPE,http/ ,X", "in type couldn't be empty"},
      {"IN-TYPE,http/bogus,X", "unknown type: BOGUS"},
      {"REMATCH-NAME,a/,X", "rematch name couldn't be empty"},
      {"NETWORK,all,X", "unsupported network type, only TCP/UDP"},
      {"AND,((DOMAIN,a.test),(NETWORK,TCP)),Proxy,no-resolve", "payload format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto rule = Parse(c.line);
    ASSERT_FALSE(rule.has_value());
    EXPECT_EQ(rule.error().Message(), c.error);
  }
  // A bad expression fails with the engine's message.
  EXPECT_FALSE(Parse("DOMAIN-REGEX,(,X").has_value());
  EXPECT_FALSE(Parse("PROCESS-NAME-REGEX,a[,X").has_value());
}

TEST(RuleParseTest, UnknownOwnerLogsAndDoesNotMatch) {
  auto rule = *Parse("UID,1000-2000,X");
  Metadata md = Connection();
  FakeTunnel tunnel(md);
  // Uid 0 stands for an owner that was not found. It is set after construction, which works
  // because the callback reads it only when called.
  tunnel.uid = 0;
  // Subscribed before the match, so the message can't be sent before anyone listens.
  auto sub = log::Subscribe();
  EXPECT_FALSE(testing::RunTask([&] { return rule->Match(md, tunnel.helper); }).Matched);
  bool logged = false;
  // Waits at most 20 times 50 ms, about one second, and passes over timeouts and unrelated
  // messages until the expected one arrives.
  for (int i = 0; i < 20 && !logged; ++i) {
    auto e = sub.ReceiveFor(std::chrono::milliseconds(50));
    logged = e && e->Payload == "[UID] could not get uid from www.a.test";
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(logged);
}

TEST(RuleParseTest, IPRulesEdges) {
  struct Case {
    std::string line;
    std::string address;
    bool matched;
  };
  const std::vector<Case> cases = {
      {"IP-SUFFIX,0.0.0.5/8,X", "10.1.2.5", true},
      {"IP-SUFFIX,0.0.0.5/8,X", "10.1.2.6", false},
      {"IP-SUFFIX,0.0.0.4/2,X", "10.1.2.8", true},
      {"IP-SUFFIX,0.0.0.1/0,X", "9.9.9.9", true},
      {"IP-SUFFIX,0.0.0.1/0,X", "::9", false},
      {"IP-CIDR,1.2.3.4/8,X", "1.200.0.1", true},
      {"IP-CIDR,1.2.3.4/8,X", "::ffff:1.2.3.4", false},
      {"IP-CIDR,fe80::/10,X", "fe80::1%1", true},
      {"IP-CIDR,0.0.0.0/0,X", "::", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " " + c.address);
    Metadata md = Connection();
    // The address is set up front, so the result depends on the case's address and not on the
    // tunnel's 1.2.3.4.
    md.DstIP = IP(c.address.c_str());
    EXPECT_EQ(Evaluate(**Parse(c.line), md).result.Matched, c.matched);
  }
}

TEST(RuleParseTest, WildcardEdges) {
  // A star also matches nothing at all, so it accepts a connection without a host.
  Metadata none = Connection();
  none.Host.clear();
  EXPECT_TRUE(Evaluate(**Parse("DOMAIN-WILDCARD,*,X"), none).result.Matched);
  Metadata bare = Connection();
  // The dot after the star is literal, so the bare name misses, while the star may span several
  // labels, as in "a.a" below.
  bare.Host = "b.test";
  EXPECT_FALSE(Evaluate(**Parse("DOMAIN-WILDCARD,*.b.test,X"), bare).result.Matched);
  bare.Host = "a.a.b.test";
  EXPECT_TRUE(Evaluate(**Parse("DOMAIN-WILDCARD,*.b.test,X"), bare).result.Matched);
  // The owner could not be found: empty name, no match for a non-empty pattern.
  Metadata md = Connection();
  FakeTunnel tunnel(md);
  tunnel.processPath = "";
  // The question mark needs one character, so the pattern rejects exactly the empty name that an
  // empty path produces.
  auto rule = *Parse("PROCESS-NAME-WILDCARD,?*,X");
  EXPECT_FALSE(testing::RunTask([&] { return rule->Match(md, tunnel.helper); }).Matched);
}

}  // namespace
}  // namespace zelk::rules
