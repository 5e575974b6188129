/*
 * Checks how the app's models are read from JSON, written back and turned into text, along with
 * rule lines, order keys, filters, delay sorting and script files. Most tests feed a literal to a
 * reader and compare the record or the error; refused input is expected as a failed result. Two
 * tests reach beyond their own locals: one replaces the sink of the shared printer and has to
 * clear it again, the other writes into a directory of its own and removes it.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <list>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/common/print/print.h"
#include "app/common/utils/indexing.h"
#include "app/common/utils/shown_value_testing.h"
#include "app/models/common.h"
#include "app/models/core.h"
#include "app/models/patch_config.h"

namespace zelk::app {
namespace {

Json J(const char* text) { return Json::parse(text); }

// Collects the keys in iteration order, which lets the tests check the order in which an object is
// written as well as its content.
std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

TEST(PatchConfig, EmptyObjectGivesDefaultsWithAllKeys) {
  auto c = PatchVortaConfig::fromJson(J("{}"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, PatchVortaConfig{});
  Json out = c->toJson();
  // Absent optional values are written too, so the number of keys doesn't depend on what is set.
  EXPECT_EQ(out.size(), 27u);
  EXPECT_EQ(Keys(out).front(), "mixed-port");
  EXPECT_EQ(Keys(out).back(), "hosts");
  EXPECT_TRUE(out["global-ua"].is_null());
  EXPECT_EQ(out["external-controller"], "");
  EXPECT_EQ(out["external-controller-secret"], "");
  EXPECT_EQ(Keys(out["geox-url"]), (std::vector<std::string>{"mmdb", "asn", "geoip", "geosite"}));
  auto back = PatchVortaConfig::fromJson(out);
  ASSERT_TRUE(back);
  // The round trip shows that the null and the empty strings written above read back as the
  // defaults they came from.
  EXPECT_EQ(*back, *c);
}

TEST(PatchConfig, DecodingRules) {
  // 7892.9 loses its fraction, and the unknown find-process-mode becomes off. Of the geox-url
  // entries only geo-site is taken, since asn is empty and other names no resource.
  auto c = PatchVortaConfig::fromJson(J(R"({"mixed-port": 7892.9, "find-process-mode": "strict",
      "geox-url": {"geo-site": "https://x/geosite.dat", "asn": "", "other": "https://y"}})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->mixedPort, 7892);
  EXPECT_EQ(c->findProcessMode, FindProcessMode::off);
  GeoXUrl expected = GeoXUrl{}.copyWithResource(GeoResource::GEOSITE, "https://x/geosite.dat");
  EXPECT_EQ(c->geoXUrl, expected);

  // Each input fails the whole read: an unknown mode, a tun that is no object, a string in place
  // of a bool, and a proxy group without a type.
  for (const char* bad :
       {R"({"mode": "smart"})", R"({"tun": 3})", R"({"allow-lan": "yes"})", R"({"proxy-groups": [{"name": "g"}]})"}) {
    EXPECT_FALSE(PatchVortaConfig::fromJson(J(bad))) << bad;
  }
}

TEST(PatchConfig, DamagedTunIsReplacedWithOneWarning) {
  std::vector<std::string> warnings;
  // The sink belongs to the shared printer and refers to the local list, so it is cleared straight
  // after the read, before a failing ASSERT can leave the test.
  ui::commonPrint().SetSink([&](ui::PrintLevel l, const std::string& t) {
    if (l == ui::PrintLevel::warning) warnings.push_back(t);
  });
  // This tun is an object, but its stack is unknown. The whole of it is dropped, including the
  // valid enable.
  auto c = PatchVortaConfig::fromJson(J(R"({"tun": {"enable": true, "stack": "lwip"}})"));
  ui::commonPrint().SetSink({});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tun, Tun{});
  EXPECT_EQ(c->tun.device, "Zelk云");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // reason that follows it open.
  EXPECT_EQ(warnings[0].rfind("Discarded damaged tun config and restored defaults: ", 0), 0u);
}

TEST(PatchConfig, RealTunAlwaysRoutesItself) {
  Tun t;
  t.routeAddress = {"10.0.0.0/8"};
  // The result must not depend on the mode, so each value of the enum is tried.
  for (RouteMode m : Values<RouteMode>()) {
    Tun real = t.getRealTun(m);
    EXPECT_TRUE(real.autoRoute);
    EXPECT_TRUE(real.routeAddress.empty());
    EXPECT_EQ(real.device, t.device);
  }
}

TEST(Rules, ParseAndPrint) {
  struct Case {
    std::string line;
    RuleAction action;
    std::optional<std::string> content, target, provider, sub;
    std::string raw;
  };
  // The raw text can differ from the input. The first row's no-resolve is left out again because
  // DOMAIN-SUFFIX takes no parameters, and the unknown keyword in the last row comes back as
  // DOMAIN. In the AND and SUB-RULE rows the payload has commas of its own and must come through
  // whole.
  std::vector<Case> cases = {
      {"domain-suffix, example.com , Proxy ,no-resolve",
       RuleAction::DOMAIN_SUFFIX,
       "example.com",
       "Proxy",
       {},
       {},
       "DOMAIN-SUFFIX,example.com,Proxy"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve",
       RuleAction::IP_CIDR,
       "10.0.0.0/8",
       "DIRECT",
       {},
       {},
       "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {"MATCH,Proxy", RuleAction::MATCH, {}, "Proxy", {}, {}, "MATCH,Proxy"},
      {"RULE-SET,ads,REJECT", RuleAction::RULE_SET, {}, "REJECT", "ads", {}, "RULE-SET,ads,REJECT"},
      {"SUB-RULE,(NETWORK,tcp),sub1",
       RuleAction::SUB_RULE,
       "(NETWORK,tcp)",
       {},
       {},
       "sub1",
       "SUB-RULE,(NETWORK,tcp),sub1"},
      {"AND,((DOMAIN,a.com),(NETWORK,udp)),REJECT",
       RuleAction::AND,
       "((DOMAIN,a.com),(NETWORK,udp))",
       "REJECT",
       {},
       {},
       "AND,((DOMAIN,a.com),(NETWORK,udp)),REJECT"},
      {"", RuleAction::DOMAIN, {}, "DIRECT", {}, {}, "DOMAIN,DIRECT"},
      {"  ,x,y", RuleAction::DOMAIN, {}, "DIRECT", {}, {}, "DOMAIN,DIRECT"},
      {"WHATEVER,a.com,Proxy", RuleAction::DOMAIN, "a.com", "Proxy", {}, {}, "DOMAIN,a.com,Proxy"},
  };
  for (auto& c : cases) {
    Rule r = Rule::parse(c.line, 1);
    EXPECT_EQ(r.ruleAction, c.action) << c.line;
    EXPECT_EQ(r.content, c.content) << c.line;
    EXPECT_EQ(r.ruleTarget, c.target) << c.line;
    EXPECT_EQ(r.ruleProvider, c.provider) << c.line;
    EXPECT_EQ(r.subRule, c.sub) << c.line;
    EXPECT_EQ(r.rawValue(), c.raw) << c.line;
  }
  // The flag is picked up even though the keyword is unknown.
  EXPECT_TRUE(Rule::parse("x,a.com,Proxy,no-resolve").noResolve);
  // The third part is trimmed to nothing, which leaves the rule without a target.
  EXPECT_FALSE(Rule::parse("DOMAIN,a.com,   ").isInjectable());
  EXPECT_TRUE(Rule::parse("MATCH,Proxy").isInjectable());
}

TEST(Rules, CopyAndPutAndOrder) {
  std::vector<Rule> rules = {Rule::parse("DOMAIN,a,X", 1), Rule::parse("DOMAIN,b,X", 2)};
  // Id 2 is in the list, so its rule is replaced where it stands and the size stays 2.
  auto replaced = copyAndPut(rules, Rule::parse("DOMAIN,c,X", 2));
  ASSERT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced[1].content, "c");
  auto added = copyAndPut(rules, Rule::parse("DOMAIN,d,X", 3));
  ASSERT_EQ(added.size(), 3u);
  // A rule with an unused id goes to the front of the list.
  EXPECT_EQ(added[0].id, 3);
  auto ordered = Rule::parse("DOMAIN,a,X", 1).autoOrder("a0");
  ASSERT_TRUE(ordered);
  // Order keys compare as plain text, so a key for the place before a0 must be the smaller string.
  EXPECT_LT(*ordered->order, "a0");
  EXPECT_EQ(*Rule::parse("DOMAIN,a,X", 1).autoOrder(std::nullopt)->order, "a0");
}

TEST(Indexing, KeysBetween) {
  EXPECT_EQ(*ui::generateKeyBetween(std::nullopt, std::nullopt), "a0");
  EXPECT_EQ(*ui::generateKeyBetween("a0", std::nullopt), "a1");
  // Zz sorts before a0 because upper-case letters precede lower-case ones in ASCII.
  EXPECT_EQ(*ui::generateKeyBetween(std::nullopt, "a0"), "Zz");
  // a0 and a1 are direct neighbours, so the key between them has to be longer: a0 with one more
  // digit.
  EXPECT_EQ(*ui::generateKeyBetween("a0", "a1"), "a0V");
  // z is the last digit, so after az the leading letter moves on and the number gains a place:
  // b00.
  EXPECT_EQ(*ui::generateKeyBetween("az", std::nullopt), "b00");
  auto bad = ui::generateKeyBetween("a1", "a0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Second order key must be greater than the first: a1, a0");
  // a00 is a0 followed by a fraction that ends in zero. Such keys are refused, as no key would fit
  // between a0 and a00.
  EXPECT_EQ(ui::generateKeyBetween("a00", std::nullopt).error().Message(), "Invalid order key: a00");
}

TEST(CommonModels, LogTrackerAndGroupDecoding) {
  auto log = Log::fromJson(J(R"({"LogLevel": "warning", "Payload": "p", "dateTime": "2000-01-01 00:00:00"})"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->logLevel, LogLevel::warning);
  // The dateTime in the input isn't taken over: the result differs from it but has the same length
  // of 19 characters.
  EXPECT_NE(log->dateTime, "2000-01-01 00:00:00");
  EXPECT_EQ(log->dateTime.size(), 19u);
  EXPECT_EQ(Log::fromJson(J(R"({"Payload": "p"})"))->logLevel, LogLevel::info);
  // A missing level reads as info, but a level that is present and unknown fails the read.
  EXPECT_FALSE(Log::fromJson(J(R"({"LogLevel": "warn"})")));

  const char* tracker = R"({"id": "c1", "upload": 12.9, "download": 3, "start": "2024-05-01T10:00:00.5+02:00",
      "metadata": {"network": "tcp", "host": "a.com", "dnsMode": "fake-ip", "inboundIP": "x"},
      "chains": ["DIRECT"], "providerChains": [], "rule": "MATCH", "rulePayload": ""})";
  auto t = TrackerInfo::fromJson(J(tracker));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->upload, 12);
  EXPECT_EQ(t->metadata.dnsMode, DnsMode::fakeIp);
  // 10:00 at an offset of +02:00 is 08:00 in UTC, and the half second is printed with three
  // digits.
  EXPECT_EQ(ui::FormatIso8601(t->start), "2024-05-01T08:00:00.500Z");
  Json no_chains = J(tracker);
  no_chains.erase("chains");
  EXPECT_FALSE(TrackerInfo::fromJson(no_chains));

  auto g = Group::fromJson(
      J(R"({"type": "URLTest", "name": "auto", "now": "A", "all": [{"name": "A", "type": "Shadowsocks"}]})"));
  ASSERT_TRUE(g);
  // A URLTest group answers with its own now and passes over the given name. A Selector prefers
  // the given name and falls back to now when that is empty.
  EXPECT_EQ(g->getCurrentSelectedName("B"), "A");
  Group sel = CopyWith(*g, [](Group& x) { x.type = GroupType::Selector; });
  EXPECT_EQ(sel.getCurrentSelectedName("B"), "B");
  EXPECT_EQ(sel.getCurrentSelectedName(""), "A");
  // The group type is written under its stored name, which differs from the Selector of the enum.
  EXPECT_EQ(sel.toJson()["type"], "select");
  EXPECT_FALSE(Group::fromJson(J(R"({"type": "smart", "name": "x"})")));
}

TEST(CommonModels, DelayOrderAndTraffic) {
  std::vector<DelayState> v = {{120, false}, {0, true}, {-1, false}, {35, false}, {-2, false}, {0, false}};
  // A stable sort (list::sort: std::stable_sort warns with libstdc++ 12 under clang's C++23).
  std::list<DelayState> sorted(v.begin(), v.end());
  sorted.sort([](auto& a, auto& b) { return a.compareTo(b) < 0; });
  v.assign(sorted.begin(), sorted.end());
  // Positive delays come first in ascending order, then the zeros, then the negative values with
  // -2 ahead of -1. The two zeros appear in their input order.
  std::vector<DelayState> want = {{35, false}, {120, false}, {0, true}, {0, false}, {-2, false}, {-1, false}};
  EXPECT_EQ(v, want);
  // 1536 / 1024 is 1.5, while whole numbers such as 1MB are shown without a fraction. 1023 is
  // still below the first step and stays in bytes.
  EXPECT_EQ((Traffic{1536, 0}.desc()), "1.5KB ↑ 0B ↓");
  EXPECT_EQ((Traffic{1048576, 1023}.desc()), "1MB ↑ 1023B ↓");
  // The value is 2048 times 1024 to the fourth power. TB is the last unit, so the number passes
  // 1024 and isn't scaled further.
  EXPECT_EQ(TrafficOf(1024.0 * 1024 * 1024 * 1024 * 2048).show(), "2048TB");
}

TEST(CommonModels, Filters) {
  LogsState logs;
  logs.logs = {Log{LogLevel::warning, "TCP dial", ""}, Log{LogLevel::error, "x", ""}};
  logs.keywords = {"warning", "error"};
  // Neither log satisfies both keywords, and matching one of them isn't enough.
  EXPECT_TRUE(logs.list().empty());
  logs.keywords = {};
  logs.query = "tcp";
  // The query finds "TCP dial" although it is written in lower case.
  EXPECT_EQ(logs.list().size(), 1u);

  TrackerInfo t;
  t.metadata.destinationIP = "1.2.3.4";
  t.metadata.host = "h1.2x";
  TrackerInfosState s;
  s.trackerInfos = {t};
  s.query = " 1.2 ";
  EXPECT_EQ(s.list().size(), 1u);  // the host matches the trimmed query
  s.trackerInfos[0].metadata.host = "";
  EXPECT_TRUE(s.list().empty());  // the IP needs the blanks
}

TEST(CoreRecords, ReadingRules) {
  auto d = Delay::fromJson(J(R"({"name": "a", "url": "u", "value": 123.9})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, 123);
  // A null value is accepted as absent, whereas the input after it is refused because the url is
  // missing.
  EXPECT_EQ(Delay::fromJson(J(R"({"name": "a", "url": "u", "value": null})"))->value, std::nullopt);
  EXPECT_FALSE(Delay::fromJson(J(R"({"name": "a"})")));

  auto p = ExternalProvider::fromJson(J(R"({"name": "p", "type": "Proxy", "count": 3, "vehicle-type": "HTTP",
      "update-at": "2024-01-02T03:04:05Z", "subscription-info": {"Upload": 10, "Total": 100}})"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->path, std::nullopt);
  // Download and Expire are missing from the input and read as 0.
  EXPECT_EQ(p->subscriptionInfo, (SubscriptionInfo{10, 0, 100, 0}));
  // The first of these two inputs lacks the count, the second has a date that can't be read; each
  // alone is enough to fail.
  EXPECT_FALSE(ExternalProvider::fromJson(
      J(R"({"name": "p", "type": "Proxy", "vehicle-type": "HTTP", "update-at": "2024-01-02T03:04:05Z"})")));
  EXPECT_FALSE(ExternalProvider::fromJson(
      J(R"({"name": "p", "type": "Proxy", "count": 1, "vehicle-type": "HTTP", "update-at": "yesterday"})")));
  // The dereference opens the result, so null input counts as a successful read without any info,
  // not as an error.
  EXPECT_EQ(*subscriptionInfoFormCore(nullptr), std::nullopt);

  // The order of the keys is compared too. The controller's secret goes out as "secret" here,
  // while the patch config calls it "external-controller-secret".
  EXPECT_EQ(Keys(UpdateParams{}.toJson()),
            (std::vector<std::string>{"tun", "mixed-port", "allow-lan", "find-process-mode", "mode", "log-level",
                                      "ipv6", "tcp-concurrent", "external-controller", "secret", "unified-delay",
                                      "authentication", "geo-auto-update", "geo-update-interval"}));
  EXPECT_FALSE(ProxiesData::fromJson(J(R"({"proxies": {}, "all": ["a", 1]})")));
}

// A value that a reader refuses is named in its error cut at a character within 64 bytes: the
// core sends these texts, and one of a mebibyte made an error, and a log line, of a mebibyte.
TEST(CoreRecords, ARefusedValueIsNamedCutInTheError) {
  struct Case {
    const char* reader;
    std::function<ui::Result<void>(const std::string&)> read;  // the value at its key
    std::string errorBeforeTheValue;
  };
  // Drops the record and keeps the error, so that readers with different result types fit the one
  // signature in Case.
  auto failure = [](const auto& result) -> ui::Result<void> {
    if (result) return {};
    return ui::Fail(result.error());
  };
  const std::vector<Case> cases = {
      {"Log",
       [&](const std::string& v) {
         return failure(Log::fromJson(Json{{"LogLevel", v}}));
       },
       "Log.LogLevel: unknown value "},
      {"Metadata",
       [&](const std::string& v) {
         return failure(Metadata::fromJson(Json{{"dnsMode", v}}));
       },
       "Metadata.dnsMode: unknown value "},
      {"TrackerInfo",
       [&](const std::string& v) {
         // The other required keys are filled with valid values, so that the date is what the
         // reader refuses.
         return failure(TrackerInfo::fromJson(
             Json{{"id", "c1"}, {"start", v}, {"metadata", Json::object()}, {"chains", Json::array()}}));
       },
       "TrackerInfo.start: not a date and time: "},
      {"ExternalProvider",
       [&](const std::string& v) {
         return failure(ExternalProvider::fromJson(
             Json{{"name", "p"}, {"type", "Proxy"}, {"count", 1}, {"vehicle-type", "HTTP"}, {"update-at", v}}));
       },
       "ExternalProvider.update-at: not a date and time: "},
      {"ProxyGroup",
       [&](const std::string& v) {
         return failure(ProxyGroup::fromJson(Json{{"name", "g"}, {"type", v}}));
       },
       "proxy-group.type: unknown value "},
  };
  for (const Case& c : cases) {
    for (const auto& [value, shown] : ui::testing::ValuesAsErrorsShowThem()) {
      // At most 70 bytes of the value go into the trace, which keeps a long value from flooding
      // the test output.
      SCOPED_TRACE(std::string(c.reader) + ": " + value.substr(0, 70));
      auto read = c.read(value);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.errorBeforeTheValue + shown);
    }
  }
}

}  // namespace
}  // namespace zelk::app

namespace zelk::app {
namespace {

TEST(Script, FileRoundTripUnderTheHome) {
  // The process id keeps test processes that run side by side apart; the removal clears what an
  // earlier run may have left under the same name.
  std::string home = ::testing::TempDir() + "/script_home_" + std::to_string(::getpid());
  std::filesystem::remove_all(home);
  Script s = Script::create("override");
  EXPECT_EQ(s.path(home), home + "/scripts/" + std::to_string(s.id) + ".js");
  auto missing = s.content(home);
  // A script without a file is a success that holds no text, so the result and the optional inside
  // it are checked one after the other.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto saved = s.save(home, "main = (c) => c;");
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->id, s.id);
  // Both times may fall on the same clock tick, so equal values have to pass.
  EXPECT_GE(saved->lastUpdateTime, s.lastUpdateTime);
  EXPECT_EQ(s.content(home).value(), std::optional<std::string>("main = (c) => c;"));
  Json j = saved->toJson();
  // The script's text isn't part of its JSON; it is kept in the file alone.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "label", "lastUpdateTime"}));
  EXPECT_EQ(j["lastUpdateTime"], ui::FormatIso8601(saved->lastUpdateTime));
  std::vector<Script> list{Script{1, "a", 0}, *saved};
  EXPECT_EQ(getScript(list, s.id)->label, "override");
  EXPECT_EQ(getScript(list, 42), nullptr);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace zelk::app

namespace zelk::app {
namespace {

// Keys and values are trimmed, and keys match with their case, so Total is passed over. A repeated
// key takes the last value, 7 after 1. Text that isn't a whole number counts as 0: 1.5 gives 0,
// while -2 is kept.
TEST(SubscriptionHeader, ReadsTheFourNumbers) {
  struct Case {
    std::optional<std::string> header;
    SubscriptionInfo info;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
      {" upload = 1 ;;download=2;total= 3 ; expire =4 ;", {1, 2, 3, 4}},
      {"upload=x; download=2; =5; total=; expire=4", {0, 2, 0, 4}},
      {"upload=1; upload=7; Total=9", {7, 0, 0, 0}},
      {"=1; download=", {0, 0, 0, 0}},
      {std::nullopt, {0, 0, 0, 0}},
      {"upload=1.5; download=-2", {0, -2, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(SubscriptionInfo::formHString(c.header), c.info) << c.header.value_or("none");
}

TEST(SubscriptionInfoJson, MissingValuesReadAsZero) {
  EXPECT_EQ(SubscriptionInfo::fromJson(Json::parse(R"({"total": 5})")).value(), (SubscriptionInfo{0, 0, 5, 0}));
  // A number inside a string isn't converted; it fails the read.
  EXPECT_FALSE(SubscriptionInfo::fromJson(Json::parse(R"({"total": "5"})")));
}

}  // namespace
}  // namespace zelk::app
