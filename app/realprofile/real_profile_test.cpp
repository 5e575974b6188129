/*
 * Builds documents from small states and inspects them by loading the YAML again with yaml-cpp.
 * RealProfileStateOf supplies the base state, a test changes the fields it is about, and
 * BuiltDocument builds it, checks the MD5 and returns the loaded document. The hosts tests put
 * many values into one build and compare the splitter with a regular expression, on a fixed table
 * and on generated texts. The closing test drives the YAML writer directly, without a profile.
 */
#include "app/realprofile/real_profile.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <random>
#include <regex>
#include <variant>

#include "app/common/async/testing.h"
#include "app/common/crypto/crypto.h"
#include "app/realprofile/yaml_writer.h"

namespace zelk::app {
namespace {

MakeRealProfileState RealProfileStateOf(ui::Json raw) {
  MakeRealProfileState s;
  s.profilesPath = "/tmp/zelk-profiles";
  s.profileId = 7;
  s.rawConfig = std::move(raw);
  // Starts without hosts, because any host would switch on dns and use-hosts and so disturb the
  // tests about other sections.
  s.realPatchConfig.hosts.clear();
  s.defaultUA = "zelk-ua";
  return s;
}

// After a failed build it records the failure and returns an empty node, so a caller goes on
// without reading a missing result. The MD5 check here covers each document the tests load.
YAML::Node BuiltDocument(const MakeRealProfileState& s) {
  auto built = _makeRealProfileTask(s);
  EXPECT_TRUE(built.has_value()) << built.error().Text();
  if (!built) return {};
  EXPECT_EQ(built->md5, ui::Md5Hex(built->yaml));
  return YAML::Load(built->yaml);
}

std::vector<std::string> RuleLinesOf(const YAML::Node& doc) { return doc["rules"].as<std::vector<std::string>>(); }

// The raw document sets tun.enable to true while the patch leaves it false, and carries an mtu the
// patch does not know: the first must be overwritten and the second kept. The proxies and rules
// must come through unchanged.
TEST(RealProfile, TurnsRemoteControlOffCreatesSectionsAndKeepsOtherKeys) {
  auto s = RealProfileStateOf(ui::Json::parse(R"({"external-controller":"0.0.0.0:9090","secret":"x",
      "tun":{"mtu":9000,"enable":true},"proxies":[{"name":"a","type":"ss"}],"rules":["MATCH,DIRECT"]})"));
  s.realPatchConfig.mixedPort = 17892;
  s.realPatchConfig.mode = Mode::global;
  s.authentication = {"u:p"};
  auto doc = BuiltDocument(s);
  EXPECT_EQ(doc["external-controller"].as<std::string>(), "");
  EXPECT_EQ(doc["secret"].as<std::string>(), "");
  EXPECT_EQ(doc["tun"]["mtu"].as<int>(), 9000);
  EXPECT_FALSE(doc["tun"]["enable"].as<bool>());
  EXPECT_FALSE(doc["profile"]["store-selected"].as<bool>());
  EXPECT_TRUE(doc["hosts"].IsMap());
  EXPECT_TRUE(doc["dns"].IsMap());
  EXPECT_EQ(doc["proxies"][0]["name"].as<std::string>(), "a");
  EXPECT_EQ(doc["mixed-port"].as<int>(), 17892);
  EXPECT_EQ(doc["mode"].as<std::string>(), "global");
  EXPECT_EQ(doc["log-level"].as<std::string>(), "error");
  EXPECT_EQ(doc["authentication"].as<std::vector<std::string>>(), std::vector<std::string>{"u:p"});
  EXPECT_EQ(doc["global-ua"].as<std::string>(), "zelk-ua");
  EXPECT_EQ(doc["geox-url"]["geosite"].as<std::string>(), s.realPatchConfig.geoXUrl[GeoResource::GEOSITE]);
  EXPECT_EQ(RuleLinesOf(doc), std::vector<std::string>{"MATCH,DIRECT"});
  // The same inputs give the same text.
  EXPECT_EQ(_makeRealProfileTask(s)->yaml, _makeRealProfileTask(s)->yaml);
}

// The custom name wlan1 is set in every case, so the follow and clear rows also show that it is
// ignored outside custom mode.
TEST(RealProfile, InterfaceNameByMode) {
  struct Case {
    InterfaceNameMode mode;
    ui::Json raw;
    std::optional<std::string> expected;
  } cases[] = {
      {InterfaceNameMode::follow, ui::Json::object(), std::nullopt},
      {InterfaceNameMode::follow, {{"interface-name", "eth0"}}, "eth0"},
      {InterfaceNameMode::clear, {{"interface-name", "eth0"}}, ""},
      {InterfaceNameMode::custom, {{"interface-name", "eth0"}}, "wlan1"},
  };
  for (const auto& c : cases) {
    auto s = RealProfileStateOf(c.raw);
    s.realPatchConfig.interfaceNameMode = c.mode;
    s.realPatchConfig.interfaceName = "wlan1";
    auto doc = BuiltDocument(s);
    if (c.expected) {
      EXPECT_EQ(doc["interface-name"].as<std::string>(), *c.expected) << Name(c.mode);
    } else {
      // A missing key gives a yaml-cpp node that converts to false. This tells an absent key from
      // the empty text that clear mode writes.
      EXPECT_FALSE(doc["interface-name"]) << Name(c.mode);
    }
  }
}

// The document's own host must survive beside the two added ones. Port 443 is a number in the
// input and must come out as text, while HTTP, which has no ports, must not gain any.
TEST(RealProfile, HostsSplitAndSnifferPortsBecomeText) {
  auto s = RealProfileStateOf(ui::Json::parse(R"({"hosts":{"own":"10.0.0.1"},
      "sniffer":{"sniff":{"TLS":{"ports":[443,"8000-9000"]},"HTTP":{"override-destination":true}}}})"));
  s.realPatchConfig.hosts = {{"one", "1.1.1.1"}, {"many", "1.1.1.1, 2.2.2.2;3.3.3.3"}};
  auto doc = BuiltDocument(s);
  EXPECT_EQ(doc["hosts"]["own"].as<std::string>(), "10.0.0.1");
  EXPECT_EQ(doc["hosts"]["one"].as<std::string>(), "1.1.1.1");
  EXPECT_EQ(doc["hosts"]["many"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"1.1.1.1", "2.2.2.2", "3.3.3.3"}));
  // Nothing here asks for dns; the hosts alone must have turned use-hosts on.
  EXPECT_TRUE(doc["dns"]["use-hosts"].as<bool>());
  EXPECT_EQ(doc["sniffer"]["sniff"]["TLS"]["ports"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"443", "8000-9000"}));
  EXPECT_FALSE(doc["sniffer"]["sniff"]["HTTP"]["ports"]);
}

// The first form of a hosts value's split, the reference the hand-written one is held to: the
// pieces between runs of ',', ' ' and ';'.
std::vector<std::string> PiecesByTheExpression(const std::string& value) {
  static const std::regex separators("[, ;]+");
  std::vector<std::string> pieces;
  // The index -1 selects the text between matches instead of the matches themselves.
  for (std::sregex_token_iterator it(value.begin(), value.end(), separators, -1), end; it != end; ++it) {
    // A leading separator yields an empty first piece, as ",a" gives "" and "a"; the splitter
    // never produces such pieces, so they are dropped.
    if (it->length() > 0) pieces.push_back(it->str());
  }
  return pieces;
}

// What a hosts value becomes in the document: a list of two pieces or more, else the text.
using HostsValue = std::variant<std::string, std::vector<std::string>>;

// Keeps text and list apart as different variant alternatives, so a one-element list would not
// compare equal to the plain text.
HostsValue HostsValueOf(const YAML::Node& node) {
  if (node.IsSequence()) return node.as<std::vector<std::string>>();
  return node.as<std::string>();
}

// Each value into one document under a name of its own, as the document holds them.
std::vector<HostsValue> HostsValuesOf(const std::vector<std::string>& values) {
  auto s = RealProfileStateOf(ui::Json::object());
  // The index in the name, h0, h1 and so on, ties each result back to its input. One build then
  // serves all the values, which keeps a thousand of them cheap.
  for (size_t i = 0; i < values.size(); ++i) s.realPatchConfig.hosts.emplace_back("h" + std::to_string(i), values[i]);
  const auto doc = BuiltDocument(s);
  std::vector<HostsValue> out;
  for (size_t i = 0; i < values.size(); ++i) out.push_back(HostsValueOf(doc["hosts"]["h" + std::to_string(i)]));
  return out;
}

// Applies the rule of two pieces or more to the expression's pieces, so the splitter is compared
// on its final value and not just on its pieces.
HostsValue ExpectedHostsValue(const std::string& value) {
  auto pieces = PiecesByTheExpression(value);
  if (pieces.size() >= 2) return pieces;
  return value;
}

using Pieces = std::vector<std::string>;

TEST(RealProfile, AHostsValueIsSplitAsTheExpressionSplitIt) {
  // Besides plain lists, the rows hold single addresses wrapped in separators, which must stay
  // exactly as typed, and near misses: a tab and the full-width comma do not separate, while a
  // blank after Chinese text does.
  const std::vector<std::pair<std::string, HostsValue>> cases = {
      {"", ""},
      {"1.1.1.1", "1.1.1.1"},
      {"1.1.1.1,2.2.2.2", Pieces{"1.1.1.1", "2.2.2.2"}},
      {"a, b; c", Pieces{"a", "b", "c"}},
      {"a,,b", Pieces{"a", "b"}},
      {" ,a; ;b, ", Pieces{"a", "b"}},
      {" 1.1.1.1 ", " 1.1.1.1 "},
      {";a;", ";a;"},
      {",;, ", ",;, "},
      {"a\tb", "a\tb"},
      {"::1 fe80::1%eth0", Pieces{"::1", "fe80::1%eth0"}},
      {"中文，b", "中文，b"},
      {"中文 b", Pieces{"中文", "b"}},
  };
  std::vector<std::string> values;
  for (const auto& c : cases) values.push_back(c.first);
  const auto built = HostsValuesOf(values);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(built[i], cases[i].second) << cases[i].first;
    // The expression is held to the same table, so an error shared by both implementations would
    // still show.
    EXPECT_EQ(ExpectedHostsValue(cases[i].first), cases[i].second) << "the expression, for " << cases[i].first;
  }

  // Values are assembled from these fragments rather than from random bytes, so that runs of
  // separators, addresses and multi-byte characters often meet.
  static const char* kPieces[] = {",", " ", ";", ",,", " ; ", "\t", "1.1.1.1", "::1", "a.example", "x", "中", "，"};
  // The fixed seed lets a failing value be produced again.
  std::mt19937 random(67);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1), count(1, 10);
  values.clear();
  for (int i = 0; i < 1000; ++i) {
    std::string value;
    // Between 1 and 10 fragments are joined, so a generated value is never empty; the table above
    // covers the empty one.
    for (size_t n = count(random); n > 0; --n) value += kPieces[piece(random)];
    values.push_back(std::move(value));
  }
  const auto generated = HostsValuesOf(values);
  for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(generated[i], ExpectedHostsValue(values[i])) << values[i];
}

// A typed value of 64 KiB: the expression recursed once a character of a run of separators and
// exhausted the stack.
TEST(RealProfile, AHostsValueOf64KiBIsSplit) {
  const std::string blanks(64 * 1024, ' ');
  std::string many;
  while (many.size() < 64 * 1024) many += "1.1.1.1;";
  // Three extremes: separators only, one huge run between two pieces, and very many short pieces.
  const auto built = HostsValuesOf({blanks, "a" + blanks + "b", many});
  EXPECT_EQ(built[0], HostsValue(blanks));
  EXPECT_EQ(built[1], HostsValue(Pieces{"a", "b"}));
  ASSERT_TRUE(std::holds_alternative<Pieces>(built[2]));
  EXPECT_EQ(std::get<Pieces>(built[2]).size(), many.size() / 8);
}

// The third row has nameservers but no enable key, which counts as disabled, so the patch replaces
// them even without overrideDns.
TEST(RealProfile, DocumentDnsStaysWhenEnabledUnlessOverridden) {
  const auto ownDns = ui::Json::parse(R"({"dns":{"enable":true,"nameserver":["9.9.9.9"]}})");
  struct Case {
    ui::Json raw;
    bool overrideDns;
    bool patched;
  } cases[] = {
      {ownDns, false, false},
      {ownDns, true, true},
      {ui::Json::parse(R"({"dns":{"nameserver":["9.9.9.9"]}})"), false, true},
  };
  for (const auto& c : cases) {
    auto s = RealProfileStateOf(c.raw);
    s.overrideDns = c.overrideDns;
    s.appendSystemDns = true;
    auto doc = BuiltDocument(s);
    auto servers = doc["dns"]["nameserver"].as<std::vector<std::string>>();
    std::vector<std::string> expected =
        c.patched ? s.realPatchConfig.dns.nameserver : std::vector<std::string>{"9.9.9.9"};
    // The system entry is expected last in each row, whether the list came from the document or
    // from the patch.
    expected.push_back("system://");
    EXPECT_EQ(servers, expected) << c.raw.dump();
    // The document has no nameserver-policy of its own, so its presence shows that the patch was
    // applied.
    EXPECT_EQ(bool(doc["dns"]["nameserver-policy"]), c.patched);
  }
  // system:// is never added twice.
  auto s = RealProfileStateOf(ui::Json::parse(R"({"dns":{"enable":true,"nameserver":["system://"]}})"));
  s.appendSystemDns = true;
  EXPECT_EQ(BuiltDocument(s)["dns"]["nameserver"].as<std::vector<std::string>>(),
            std::vector<std::string>{"system://"});
}

// The rows cover a given target, trimmed from "  Proxy ", then a target taken from the document's
// last MATCH rule, Last and not Old, then a blank target with no MATCH rule to fall back on, where
// the word stays as typed.
TEST(RealProfile, AddedMatchRulesTakeTheMatchTargetAndCustomRulesReplace) {
  const auto raw = ui::Json::parse(R"({"rules":["MATCH,Old","DOMAIN,x.com,DIRECT","MATCH,Last"]})");
  struct Case {
    std::optional<std::string> matchTarget;
    ui::Json raw;
    std::string firstLine;
  } cases[] = {
      {"  Proxy ", raw, "DOMAIN,a.com,Proxy"},
      {std::nullopt, raw, "DOMAIN,a.com,Last"},
      {"", ui::Json::parse(R"({"rules":["DOMAIN,x.com,DIRECT"]})"), "DOMAIN,a.com,match"},
  };
  for (const auto& c : cases) {
    auto s = RealProfileStateOf(c.raw);
    s.addedRules = {Rule::parse("DOMAIN,a.com,match")};
    s.matchTarget = c.matchTarget;
    auto lines = RuleLinesOf(BuiltDocument(s));
    // One line more than the document had, with the added rule in front and the document's last
    // rule still at the end.
    ASSERT_EQ(lines.size(), c.raw["rules"].size() + 1);
    EXPECT_EQ(lines.front(), c.firstLine);
    EXPECT_EQ(lines.back(), c.raw["rules"].back().get<std::string>());
  }
  auto s = RealProfileStateOf(raw);
  // With custom rules set, none of the document's three rules may remain.
  s.rules = {Rule::parse("DOMAIN,b.com,REJECT")};
  EXPECT_EQ(RuleLinesOf(BuiltDocument(s)), std::vector<std::string>{"DOMAIN,b.com,REJECT"});
}

// Each document breaks at another step: a number among the rules, a list where sniff needs a map,
// and a list where hosts needs one.
TEST(RealProfile, ValuesOfTheWrongShapeFailTheBuild) {
  for (const char* raw :
       {R"({"rules":["MATCH,DIRECT",5]})", R"({"sniffer":{"sniff":["TLS"]}})", R"({"hosts":["a"]})"}) {
    auto s = RealProfileStateOf(ui::Json::parse(raw));
    // The host is needed for the third document: its list is only indexed by name, and so only
    // fails, when there is a host to merge.
    s.realPatchConfig.hosts = {{"h", "1.1.1.1"}};
    auto built = _makeRealProfileTask(s);
    ASSERT_FALSE(built.has_value()) << raw;
    EXPECT_EQ(built.error().Kind(), ui::ErrorKind::kFormat);
  }
}

// Compares the worker's result with a direct call on an equal state; both the MD5 and the text
// must match.
TEST(RealProfile, RunsOnAWorker) {
  auto s = RealProfileStateOf(ui::Json::object());
  auto f = makeRealProfileTask(s);
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return f.IsDone(); }));
  auto onWorker = f.Value();
  ASSERT_TRUE(onWorker.has_value());
  EXPECT_EQ(*onWorker, *_makeRealProfileTask(s));
}

// The texts hold line breaks, quotes, a backslash, a colon and a "#", which YAML would misread
// without proper quoting, so loading them back shows that the writer chose a fitting style.
TEST(YamlWriter, TextSurvivesAStandardParser) {
  auto value = ui::Json::parse(R"({"multi":"line one\nline \"two\"\n","quoted":"a \"b\" \\c: #d","empty-list":[],
      "empty-map":{},"n":null,"b":true,"i":-3,"list":[{"k":"v"}]})");
  std::string text = Yaml::instance().encode(value);
  EXPECT_EQ(text.back(), '\n');
  // Looks at the raw text, because a parser would accept other spellings of an empty collection
  // just as well.
  EXPECT_NE(text.find("empty-list: []"), std::string::npos) << text;
  EXPECT_NE(text.find("empty-map: {}"), std::string::npos) << text;
  auto doc = YAML::Load(text);
  EXPECT_EQ(doc["multi"].as<std::string>(), value["multi"].get<std::string>());
  EXPECT_EQ(doc["quoted"].as<std::string>(), value["quoted"].get<std::string>());
  EXPECT_TRUE(doc["n"].IsNull());
  EXPECT_TRUE(doc["b"].as<bool>());
  EXPECT_EQ(doc["i"].as<int>(), -3);
  EXPECT_EQ(doc["list"][0]["k"].as<std::string>(), "v");
}

}  // namespace
}  // namespace zelk::app
