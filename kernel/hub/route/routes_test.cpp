/*
 * Drives the control API end to end, sending curl requests to a server that is started for each
 * test. SetUp fills the tunnel from kDocument, so the expected names, groups and rule positions
 * come from there. The tunnel, the main resolver and the DNS service are process-wide state, which
 * is why TearDown resets them before the next test. DNS answers come from in-process stubs that
 * return the loopback address, and delay tests aim at loopback port 1, where a connection is
 * expected to be refused.
 */
#include <nlohmann/json.hpp>

#include "kernel/component/ca/keypair.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/config/config.h"
#include "kernel/dns/relay/relay.h"
#include "kernel/hub/route/test_server.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {
namespace {

using testing::Curl;
namespace msg = dns::message;

// The slash in a/b forces requests to escape the name. sel and auto cover a group that takes a
// choice by request and one that does not need any. The DOMAIN-SUFFIX rule has index 0 and MATCH
// index 1.
constexpr std::string_view kDocument = R"(
proxies:
  - {name: "a/b", type: direct}
  - {name: p2, type: direct}
proxy-groups:
  - {name: sel, type: select, proxies: ["a/b", p2]}
  - {name: auto, type: url-test, proxies: ["a/b"], url: "http://127.0.0.1:1/", interval: 0}
rules:
  - DOMAIN-SUFFIX,example.com,sel
  - MATCH,DIRECT
)";

// Answers every A query with 127.0.0.1, in wire form.
msg::Msg Loopback(const msg::Msg& q) {
  auto a = msg::ReplyTo(q);
  a.header.recursion_available = true;
  // The question's type is not looked at, so an AAAA question gets an A record too; DnsQuery reads
  // just the Question part of that reply.
  for (const auto& question : q.question) {
    msg::RR rr;
    rr.name = question.name;
    rr.rtype = msg::type::A;
    rr.ttl = 30;
    rr.data = msg::AData{{127, 0, 0, 1}};
    a.answer.push_back(std::move(rr));
  }
  return a;
}

// Only ExchangeContext does real work: it parses the wire bytes, has Loopback answer them and
// packs the reply. The lookups fail with "unused", so a route that came to depend on them would
// show that text.
class LoopbackResolver final : public resolver::Resolver {
 public:
  void ClearCache() override {}
  resolver::Task<Result<resolver::Bytes>> ExchangeContext(Context, resolver::Bytes query) override {
    auto q = msg::Parse(query);
    if (!q) co_return Fail(q.error());
    co_return msg::Pack(Loopback(*q));
  }
  bool Invalid() const override { return false; }
  resolver::Task<Result<std::vector<resolver::IPAddr>>> LookupIP(Context, std::string) override {
    co_return Fail(Error("unused"));
  }
  resolver::Task<Result<std::vector<resolver::IPAddr>>> LookupIPv4(Context, std::string) override {
    co_return Fail(Error("unused"));
  }
  resolver::Task<Result<std::vector<resolver::IPAddr>>> LookupIPv6(Context, std::string) override {
    co_return Fail(Error("unused"));
  }
  void ResetConnection() override {}
  resolver::Task<Result<resolver::Bytes>> ResolveECH(Context, std::string) override { co_return Fail(Error("unused")); }
};

// Takes a message that is already parsed, unlike the resolver above, so bytes that are no DNS
// message have to be refused before they get here.
class LoopbackService final : public dns::relay::Service {
 public:
  netio::Task<Result<msg::Msg>> ServeMsg(Context, msg::Msg q) override { co_return Loopback(q); }
};

class RoutesTest : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    auto c = config::Parse(kDocument);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-filled tunnel.
    ASSERT_TRUE(c) << c.error().Message();
    tunnel::UpdateProxies(c->Proxies, c->Providers);
    // SubRules may be null, in which case an empty set is passed.
    tunnel::UpdateRules(c->Rules, c->SubRules ? *c->SubRules : tunnel::SubRules{}, c->RuleProviders);
    Config cfg;
    // Port 0 lets the system pick a free port; addr_ holds the address that resulted.
    cfg.Addr = "127.0.0.1:0";
    cfg.Secret = "s3";
    Start(cfg);
    ASSERT_FALSE(addr_.empty());
  }
  void TearDown() override {
    tunnel::UpdateProxies({}, {});
    tunnel::UpdateRules({}, {}, {});
    resolver::MainResolverHook.Store(nullptr);
    dns::relay::SetService(nullptr);
    ServerFixture::TearDown();
  }
  // The path must already be percent-encoded. An empty body leaves the data option out altogether,
  // so this helper cannot send an explicitly empty one.
  testing::CurlReply Call(std::string method, std::string path, std::string body = {}) {
    std::vector<std::string> args{"-X", method, "-H", "Authorization: Bearer s3"};
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(Url(path));
    return Curl(args);
  }
  // With exceptions turned off, a reply that is not JSON becomes a discarded value, on which
  // contains is false, so the expectation fails instead of the parser throwing.
  static nlohmann::json Json(const testing::CurlReply& r) { return nlohmann::json::parse(r.body, nullptr, false); }
};

TEST_F(RoutesTest, ProxiesAreListedAndFoundByEscapedName) {
  auto all = Json(Call("GET", "/proxies"));
  ASSERT_TRUE(all.contains("proxies"));
  for (auto name : {"a/b", "p2", "sel", "auto"}) EXPECT_TRUE(all["proxies"].contains(name)) << name;
  auto one = Call("GET", "/proxies/a%2Fb");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(Json(one)["name"], "a/b");
  auto missing = Call("GET", "/proxies/none");
  EXPECT_EQ(missing.status, 404);
  // Compared byte for byte, so the trailing newline is part of what clients get.
  EXPECT_EQ(missing.body, "{\"message\":\"Resource not found\"}\n");
}

TEST_F(RoutesTest, SelectionsAndTheirRefusals) {
  EXPECT_EQ(Call("PUT", "/proxies/sel", R"({"name":"p2"})").status, 204);
  EXPECT_EQ(Json(Call("GET", "/proxies/sel"))["now"], "p2");
  // ghost is no member of sel. Just the prefix is compared, as the rest is the group's own error
  // text.
  auto unknown = Call("PUT", "/proxies/sel", R"({"name":"ghost"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(Json(unknown)["message"].get<std::string>().starts_with("Selector update error: ")) << unknown.body;
  // p2 is a plain direct proxy, so the refusal concerns its type and not the name in the body.
  auto plain = Call("PUT", "/proxies/p2", R"({"name":"x"})");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(Json(plain)["message"], "Must be a Selector");
  EXPECT_EQ(Call("PUT", "/proxies/sel", "not json").status, 400);
  // DELETE clears a fixed choice. sel is refused as a Selector and p2 because it takes no
  // selection, while auto gives 204 although nothing had been fixed.
  EXPECT_EQ(Call("DELETE", "/proxies/sel").status, 400);
  EXPECT_EQ(Call("DELETE", "/proxies/auto").status, 204);
  EXPECT_EQ(Call("DELETE", "/proxies/p2").status, 400);
}

TEST_F(RoutesTest, DelayTests) {
  // No timeout at all reads as an empty text, which does not parse. The next two requests fail on
  // a value above 32767 and on a malformed status range.
  EXPECT_EQ(Call("GET", "/proxies/a%2Fb/delay?url=http://127.0.0.1:1/").status, 400);
  EXPECT_EQ(Call("GET", "/proxies/a%2Fb/delay?url=http://127.0.0.1:1/&timeout=40000").status, 400);
  EXPECT_EQ(Call("GET", "/proxies/a%2Fb/delay?url=http://127.0.0.1:1/&timeout=100&expected=bad").status, 400);
  // A timeout of 0 is a valid number, so it is not a 400; its deadline has passed at once, which
  // gives 504.
  auto zero = Call("GET", "/proxies/a%2Fb/delay?url=http://127.0.0.1:1/&timeout=0");
  EXPECT_EQ(zero.status, 504);
  EXPECT_EQ(Json(zero)["message"], "Timeout");
  // The refused connection comes back long before the 3000 ms are over, so this is a failed test
  // and not a timeout.
  auto failed = Call("GET", "/proxies/a%2Fb/delay?url=http://127.0.0.1:1/&timeout=3000");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(Json(failed)["message"], "An error occurred in the delay test");
}

TEST_F(RoutesTest, Groups) {
  auto groups = Json(Call("GET", "/group"));
  std::set<std::string> names;
  for (const auto& g : groups["proxies"]) names.insert(g["name"].get<std::string>());
  // GLOBAL is not written in kDocument, yet it is listed as a group. Collecting the names in a set
  // makes their order irrelevant.
  EXPECT_EQ(names, (std::set<std::string>{"GLOBAL", "auto", "sel"}));
  EXPECT_EQ(Call("GET", "/group/sel").status, 200);
  // p2 exists as a proxy, but the group routes do not find it because it is no group.
  EXPECT_EQ(Call("GET", "/group/p2").status, 404);
  EXPECT_EQ(Call("GET", "/group/p2/delay?timeout=100").status, 404);
  EXPECT_EQ(Call("GET", "/group/auto/delay?timeout=abc").status, 400);
  // Unlike the test of a single proxy, which gives 503 for a refused connection, a group without
  // any answering member gives 504.
  auto all = Call("GET", "/group/auto/delay?url=http://127.0.0.1:1/&timeout=2000");
  EXPECT_EQ(all.status, 504);
  EXPECT_FALSE(Json(all)["message"].get<std::string>().empty());
}

TEST_F(RoutesTest, RulesListAndDisable) {
  auto rules = Json(Call("GET", "/rules"))["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["index"], 0);
  EXPECT_EQ(rules[0]["type"], "DomainSuffix");
  EXPECT_EQ(rules[0]["payload"], "example.com");
  EXPECT_EQ(rules[0]["proxy"], "sel");
  // -1 stands for a rule that is not a rule group and so has no size.
  EXPECT_EQ(rules[0]["size"], -1);
  ASSERT_TRUE(rules[0].contains("extra"));
  EXPECT_EQ(rules[0]["extra"]["disabled"], false);
  EXPECT_EQ(rules[0]["extra"]["hitCount"], 0);
  // Index 7 lies beyond the two rules and is skipped, while index 0 still takes effect and the
  // request succeeds.
  EXPECT_EQ(Call("PATCH", "/rules/disable", R"({"0": true, "7": true})").status, 204);
  EXPECT_EQ(Json(Call("GET", "/rules"))["rules"][0]["extra"]["disabled"], true);
  EXPECT_EQ(Json(Call("GET", "/rules"))["rules"][1]["extra"]["disabled"], false);
  // A text in place of a flag refuses the request.
  EXPECT_EQ(Call("PATCH", "/rules/disable", R"({"0": "yes"})").status, 400);
}

TEST_F(RoutesTest, ProvidersAndConnections) {
  auto providers = Call("GET", "/providers/proxies");
  EXPECT_EQ(providers.status, 200);
  EXPECT_TRUE(Json(providers).contains("providers"));
  EXPECT_EQ(Call("GET", "/providers/proxies/none").status, 404);
  // The provider is looked up before its subroute runs, so an unknown name gives 404 here as well.
  EXPECT_EQ(Call("GET", "/providers/proxies/none/healthcheck").status, 404);
  // Without rule providers the reply holds an empty object, not null.
  EXPECT_EQ(Json(Call("GET", "/providers/rules")), nlohmann::json::parse(R"({"providers":{}})"));
  EXPECT_EQ(Call("PUT", "/providers/rules/none").status, 404);

  auto snapshot = Json(Call("GET", "/connections"));
  EXPECT_TRUE(snapshot.contains("downloadTotal"));
  EXPECT_TRUE(snapshot.contains("memory"));
  // Closing a connection that does not exist is no error.
  EXPECT_EQ(Call("DELETE", "/connections/no-such-id").status, 204);
  EXPECT_EQ(Call("DELETE", "/connections").status, 204);
}

TEST_F(RoutesTest, DnsQuery) {
  // SetUp installs no resolver, so the first query meets the disabled state.
  auto off = Call("GET", "/dns/query?name=example.com");
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(Json(off)["message"], "DNS section is disabled");
  resolver::MainResolverHook.Store(std::make_shared<LoopbackResolver>());
  auto a = Call("GET", "/dns/query?name=example.com");
  EXPECT_EQ(a.status, 200);
  auto j = Json(a);
  EXPECT_EQ(j["Status"], 0);
  // The name was sent without its final dot and comes back fully qualified. Without a type
  // parameter the query asks for A, which is type 1; AAAA is 28.
  EXPECT_EQ(j["Question"][0]["Name"], "example.com.");
  EXPECT_EQ(j["Question"][0]["Qtype"], 1);
  EXPECT_EQ(j["RD"], true);
  EXPECT_EQ(j["RA"], true);
  EXPECT_EQ(j["Answer"][0]["data"], "127.0.0.1");
  EXPECT_EQ(j["Answer"][0]["TTL"], 30);
  // A section without records is left out of the JSON instead of appearing as an empty list.
  EXPECT_FALSE(j.contains("Authority"));
  EXPECT_EQ(Json(Call("GET", "/dns/query?name=example.com.&type=AAAA"))["Question"][0]["Qtype"], 28);
  // Type names are matched by case, so aaaa is unknown although AAAA works.
  auto lower = Call("GET", "/dns/query?name=example.com&type=aaaa");
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(Json(lower)["message"], "invalid query type");
}

// curl resolves a name through the DoH endpoint and then reaches the plain server by it.
TEST_F(RoutesTest, DohServesCurlsResolver) {
  auto pair = ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  Config cfg;
  cfg.Addr = "127.0.0.1:0";
  cfg.TLSAddr = "127.0.0.1:0";
  cfg.Secret = "s3";
  cfg.Certificate = pair->CertPEM;
  cfg.PrivateKey = pair->KeyPEM;
  cfg.DohServer = "/dns-query";
  // The server from SetUp has neither TLS nor DoH, so it is closed and its plain listener waited
  // for before Start runs with the new settings.
  CloseServers();
  testing::WaitListen(ServerKind::kPlain, false);
  Start(cfg);
  ASSERT_FALSE(tls_addr_.empty());
  auto doh = "https://" + tls_addr_ + "/dns-query";
  auto port = addr_.substr(addr_.rfind(':') + 1);

  // No service is set yet, and that is reported before the body "x" could be rejected as a
  // malformed message. The -k option makes curl accept the freshly generated certificate.
  auto off = Curl({"-k", "--data-binary", "x", "-H", "Content-Type: application/dns-message", doh});
  EXPECT_EQ(off.status, 500);
  EXPECT_EQ(off.body, "DNS section is disabled");
  dns::relay::SetService(std::make_shared<LoopbackService>());

  auto got = Curl(
      {"--doh-url", doh, "--doh-insecure", "-H", "Authorization: Bearer s3", "http://ctl.test:" + port + "/version"});
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "{\"prime\":true,\"version\":\"1.10.0\"}\n");

  // The content type must match exactly; even a harmless charset parameter is refused.
  auto type = Curl({"-k", "--data-binary", "x", "-H", "Content-Type: application/dns-message; charset=x", doh});
  EXPECT_EQ(type.status, 500);
  EXPECT_EQ(type.body, "invalid content-type");
  auto method = Curl({"-k", "-X", "PUT", doh});
  EXPECT_EQ(method.status, 405);
  EXPECT_EQ(method.body, "method not allowed");
  // The same request as the first one, but now a service is set, so the failure comes from the
  // body, which is no DNS message.
  auto garbage = Curl({"-k", "--data-binary", "x", "-H", "Content-Type: application/dns-message", doh});
  EXPECT_EQ(garbage.status, 500);
}

}  // namespace
}  // namespace zelk::route
