// The campus hosts: the service's lines, the server domains scanned from a profile's text or
// taken from the core's parse, and the lookups racing two local DNS-over-HTTPS resolvers (the
// first A record wins; the carrier's subnet goes along as the EDNS client subnet).
#include "app/pages/campus/campus_hosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/http/test_server.h"

namespace zelk::app::campus {
namespace {

using app::testing::TestHttpServer;

TEST(CampusHosts, LinesOfAnAddressAndADomain) {
  const std::vector<std::pair<std::vector<std::string>, StringMap>> cases = {
      {{"1.2.3.4 a.example"}, {{"a.example", "1.2.3.4"}}},
      {{"1.2.3.4 a.example x", "1.2.3.4  a.example", " 1.2.3.4 a.example", "1.2.3.4 a.example ", "", "   "}, {}},
      {{"1.1.1.1 a.example", "5.6.7.8 b.example", "2.2.2.2 a.example"},
       {{"a.example", "2.2.2.2"}, {"b.example", "5.6.7.8"}}},
  };
  for (const auto& [lines, hosts] : cases)
    EXPECT_EQ(CampusHostsFromLines(lines), hosts) << (lines.empty() ? "" : lines[0]);
  auto config = RemoteConfig::fromJson(ui::Json{{"campusHosts", {"9.9.9.9 c.example"}}});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(CampusHostsFromConfig(*config), (StringMap{{"c.example", "9.9.9.9"}}));
}

TEST(CampusHosts, AnIpv4TextIsFourGroupsOfOneToThreeDigits) {
  for (const char* yes : {"1.2.3.4", "255.255.255.255", "999.0.00.123"}) EXPECT_TRUE(IsIpv4Text(yes)) << yes;
  for (const char* no : {"", "1.2.3", "1.2.3.4.5", "1.2.3.", ".1.2.3", "1..2.3", "1.2.3.1234", "1.2.3.a", " 1.2.3.4",
                         "1.2.3.4 ", "1,2.3.4", "::1"}) {
    EXPECT_FALSE(IsIpv4Text(no)) << no;
  }
}

TEST(CampusHosts, ServerValuesAreCleanedAndAddressesLeftOut) {
  // A closed pair of quotes is taken off and what follows it dropped, while the unclosed quote of
  // the fifth case stays in the value. Once outer blanks are gone, an unquoted value ends at the
  // next blank or comma, so "c.example, port: 443}" gives c.example.
  const std::vector<std::pair<std::string, std::string>> cleaned = {
      {R"("a.example" # home)", "a.example"}, {"'b.example'", "b.example"}, {"c.example, port: 443}", "c.example"},
      {"d.example #x", "d.example"},          {R"("open)", R"("open)"},     {"  e.example  ", "e.example"}};
  for (const auto& [value, clean] : cleaned) EXPECT_EQ(CleanServerValue(value), clean) << value;
  for (const char* literal : {"1.2.3.4", "999.1.1.1", "::1", "2001:db8::1"})
    EXPECT_TRUE(IsAddressLiteral(literal)) << literal;
  for (const char* domain : {"a.example", "1.2.3", "a:", "1.2.3.4.5"}) EXPECT_FALSE(IsAddressLiteral(domain)) << domain;
  // Quotes go only when they close the value; the cleaning takes the rest off.
  EXPECT_EQ(JsonStyleServerValue(R"("server": "f.example")"), "f.example");
  EXPECT_EQ(JsonStyleServerValue(R"("server": "f.example",)"), R"("f.example")");
  EXPECT_EQ(CleanServerValue(*JsonStyleServerValue(R"('server': 'g.example'},)")), "g.example");
  EXPECT_EQ(JsonStyleServerValue(R"("server":)"), std::nullopt);
}

TEST(CampusHosts, TheProxiesSectionOfAProfileIsScanned) {
  const std::string profile =
      "mixed-port: 7890\n"
      "proxies:\n"
      "  - name: a\n    server: \"a.example\" # home\n    port: 443\n"
      "  - {name: b, server: b.example, port: 443}\n"
      "  - name: c\n    server: 'c.example'\n"
      "  - name: d\n    server: 1.2.3.4\n"
      "  - name: e\n    server: 2001:db8::1\n"
      "  - name: again\n    server: a.example\n"
      "proxy-groups:\n"
      "  - name: g\n    server: g.example\n"
      "rules:\n"
      "  - name: late\n    server: late.example\n";
  auto domains = ServerDomainsFromText(profile);
  ASSERT_TRUE(domains.has_value());
  // The two addresses and the second a.example are left out. g.example is in the list, so the scan
  // goes on through proxy-groups, and late.example is not, so it has ended before the entries
  // under rules.
  EXPECT_EQ(*domains, (std::vector<std::string>{"a.example", "b.example", "c.example", "g.example"}));
  // A profile without a proxies section is a success with an empty list, unlike the failed scan
  // below; ServerDomainsOf in campus_mode.cpp turns to the core's parse in both cases.
  EXPECT_EQ(ServerDomainsFromText("mixed-port: 1\nrules: []\n").value(), std::vector<std::string>{});
  EXPECT_FALSE(ServerDomainsFromText("proxies:\n  - \"server\": \"\n").has_value()) << "a lone quote fails the scan";
  EXPECT_EQ(
      ServerDomainsFromParsed(ui::Json::parse(R"({"proxies":[{"server":"x.example"},{"server":"1.1.1.1"},{"server":""},
      {"server":"x.example"},{"name":"no server"},7]})")),
      std::vector<std::string>{"x.example"});
}

// A resolver on loopback: answers what `answer` gives for the domain, after `holdMs`.
class Resolver {
 public:
  explicit Resolver(std::function<std::string(const std::string& name)> answer, int holdMs = 0)
      : answer_(std::move(answer)),
        hold_ms_(holdMs),
        server_([this](const std::string& head) -> std::optional<std::string> {
          const int now = ++in_flight_;
          int seen = most_.load();
          // Raises the recorded maximum without a lock: a failed exchange loads the current value
          // into seen, so the loop ends once most_ is at least now.
          while (now > seen && !most_.compare_exchange_weak(seen, now)) {
          }
          // The hold falls while the request counts as in flight, so lookups that run together
          // overlap here and show up in most().
          std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms_));
          const auto start = head.find("name=") + 5;
          const std::string name = head.substr(start, head.find('&', start) - start);
          --in_flight_;
          return TestHttpServer::Reply(200, answer_(name), "Content-Type: application/dns-json\r\n");
        }) {}
  std::string base(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> heads() { return server_.heads(); }
  int most() const { return most_; }

 private:
  std::function<std::string(const std::string&)> answer_;
  int hold_ms_;
  std::atomic<int> in_flight_{0}, most_{0};
  // Declared last so that it is built after, and destroyed before, the members its handler uses
  // through this. Moved up, a request could reach answer_ or the counters outside their lifetime.
  TestHttpServer server_;
};

// The CNAME entry (type 5) stands before the A entry (type 1), so a lookup that took the first
// entry's data without checking its type would return the alias and fail the tests.
std::string ARecord(const std::string& address) {
  return R"({"Status":0,"Answer":[{"name":"x","type":5,"data":"alias.example."},{"name":"x","type":1,"data":")" +
         address + R"("}]})";
}
constexpr const char* kOnlyCname = R"({"Status":0,"Answer":[{"name":"x","type":5,"data":"alias.example."}]})";

class CampusLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.SetProxyCallback([](const HttpRequest&) { return std::string("DIRECT"); });
    client_.SetValidateStatus([](int64_t) { return true; });
  }
  HttpClient client_;
};

TEST_F(CampusLookupTest, TheFirstARecordOfEitherResolverWinsWithTheCarriersSubnet) {
  Resolver cname([](const std::string&) { return std::string(kOnlyCname); });
  // The 50 ms hold lets the CNAME-only answer arrive first, so the test shows that an answer
  // without an A record does not end the race.
  Resolver answers([](const std::string& name) { return ARecord(name == "a.example" ? "10.1.1.1" : "10.2.2.2"); }, 50);
  DohResolvers resolvers{cname.base("/dns-query"), answers.base("/resolve")};
  auto address = ui::testing::RunSync(QueryDomainIp(client_, resolvers, "a.example", "202.96.128.0/24"));
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, "10.1.1.1") << "a CNAME alone gives nothing; the other resolver's A record counts";
  ASSERT_EQ(cname.heads().size(), 1u);
  ASSERT_EQ(answers.heads().size(), 1u);
  // The slash of the subnet is percent-encoded as %2F, and the space at the end closes the request
  // target, so no further parameter follows.
  EXPECT_NE(cname.heads()[0].find("GET /dns-query?name=a.example&type=A&edns_client_subnet=202.96.128.0%2F24 "),
            std::string::npos)
      << cname.heads()[0];
  EXPECT_NE(answers.heads()[0].find("GET /resolve?"), std::string::npos);
  EXPECT_NE(answers.heads()[0].find("ccept: application/dns-json"), std::string::npos) << answers.heads()[0];
  // Auto: no subnet; neither resolver has an A record: none.
  Resolver other([](const std::string&) { return std::string(kOnlyCname); });
  auto none = ui::testing::RunSync(
      QueryDomainIp(client_, {cname.base("/dns-query"), other.base("/resolve")}, "b.example", std::nullopt));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(cname.heads().back().find("edns_client_subnet"), std::string::npos) << cname.heads().back();
}

TEST_F(CampusLookupTest, TwelveDomainsGoFiveAtATimeAndADeadResolverOnlyLeavesOthersToAnswer) {
  // Answers that hold no record: text that is no JSON, and a document nested too deeply (within
  // the lookup's 64 KiB body limit).
  const std::map<std::string, std::string> unusable = {{"d10.example", ui::testing::DocumentNestedTooDeeply(30'000)},
                                                       {"d11.example", "not json"}};
  Resolver answers(
      [&](const std::string& name) {
        auto bad = unusable.find(name);
        // The number in the name becomes the last group of the address: d7.example gives 10.0.0.7.
        return bad != unusable.end() ? bad->second : ARecord("10.0.0." + name.substr(1, name.find('.') - 1));
      },
      80);
  // Nothing listens at the first address, so each lookup depends on the second resolver, whose
  // request count then equals the number of lookups.
  DohResolvers resolvers{"http://127.0.0.1:" + std::to_string(app::testing::UnusedLoopbackPort()) + "/dns-query",
                         answers.base("/resolve")};
  std::vector<std::string> domains;
  for (int i = 0; i < 12; ++i) domains.push_back("d" + std::to_string(i) + ".example");
  auto hosts =
      ui::testing::RunSync(BuildHostsFromDomains(client_, resolvers, domains, std::nullopt), std::chrono::seconds(60));
  ASSERT_TRUE(hosts.has_value());
  ASSERT_EQ(hosts->size(), 10u);
  // The two domains without a usable answer are the last two, d10 and d11, so the other ten keep
  // index and number equal and the loop also checks the order.
  for (size_t i = 0; i < hosts->size(); ++i) {
    const std::string expected = "d" + std::to_string(i) + ".example";
    EXPECT_EQ((*hosts)[i].first, expected);
    EXPECT_EQ((*hosts)[i].second, "10.0.0." + std::to_string(i));
  }
  EXPECT_EQ(answers.heads().size(), 12u) << "each domain once";
  EXPECT_LE(answers.most(), 5) << "five lookups at a time";
  // With an 80 ms hold the lookups have to overlap; a maximum of 1 would mean that they ran one
  // after another.
  EXPECT_GE(answers.most(), 2);
}

}  // namespace
}  // namespace zelk::app::campus
