#include "app/http/request.h"

#include <atomic>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/json/testing.h"
#include "app/http/test_server.h"

namespace zelk::app {
namespace {

using testing::TestHttpServer;
using ui::testing::RunSync;

Request::UserAgents Agents() {
  return {[] { return std::string("browser-ua"); }, [] { return std::string("core-ua"); },
          [] { return std::string("sub-ua"); }};
}

TEST(Request, SubscriptionDownloadRetriesATimeoutOnceThenSaysTimeout) {
  TestHttpServer server([](const std::string&) { return std::nullopt; });
  Request request(Agents(), {std::chrono::seconds(2), std::chrono::milliseconds(300)});
  request.SetReader([] { return ProxyRuleState{true, false, 1, {}, false}; });  // never used: always direct
  auto r = RunSync(request.getFileResponseForUrl(server.url("/sub")));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Message(), "Network exception, please check your connection and try again (timeout)");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("User-Agent: sub-ua\r\n"), std::string::npos);
}

TEST(Request, SubscriptionDownloadStatusFailsWithoutRetry) {
  TestHttpServer server([](const std::string& head) -> std::optional<std::string> {
    if (head.starts_with("GET /ok ")) return TestHttpServer::Reply(200, "proxies: []");
    return TestHttpServer::Reply(404, "");
  });
  Request request(Agents());
  auto r = RunSync(request.getFileResponseForUrl(server.url("/missing")));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Message(), "Network exception, please check your connection and try again (HTTP 404)");
  EXPECT_EQ(server.heads().size(), 1u);
  auto ok = RunSync(request.getFileResponseForUrl(server.url("/ok")));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->body, "proxies: []");
}

TEST(Request, CoreProxyClientFollowsTheRuleOnceTheReaderIsSet) {
  TestHttpServer proxy([](const std::string&) { return TestHttpServer::Reply(200, "through the kernel"); });
  Request request(Agents());
  auto direct = RunSync(request.getTextResponseForUrl("http://127.0.0.2:1/never"));
  ASSERT_TRUE(direct && !*direct);  // no reader yet: direct, and nothing listens there
  EXPECT_TRUE(proxy.heads().empty());
  request.SetReader([&] { return ProxyRuleState{true, false, proxy.port(), {"u:p"}, false}; });
  auto via = RunSync(request.getTextResponseForUrl("http://example.invalid/doc"));
  ASSERT_TRUE(via && *via) << (via && !*via ? via->error().Text() : "");
  EXPECT_EQ((*via)->body, "through the kernel");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].rfind("GET http://example.invalid/doc ", 0), 0u);
  EXPECT_NE(heads[0].find("User-Agent: core-ua\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
}

std::optional<std::string> Lookups(const std::string& head) {
  if (head.starts_with("GET /empty ")) return TestHttpServer::Reply(200, "");
  if (head.starts_with("GET /bad ")) return TestHttpServer::Reply(200, R"({"ip": 1})");
  if (head.starts_with("GET /gone ")) return TestHttpServer::Reply(500, "x");
  if (head.starts_with("GET /deep ")) return TestHttpServer::Reply(200, ui::testing::DocumentNestedTooDeeply());
  if (head.starts_with("GET /query "))
    return TestHttpServer::Reply(200, R"({"query": "203.0.113.9", "countryCode": "NZ"})");
  return std::nullopt;  // /stall
}

TEST(Request, CheckIpTakesTheFirstAnswerAndStopsTheRest) {
  TestHttpServer server(Lookups);
  Request request(Agents());
  // The fifth service reads "query" and "countryCode".
  request.SetIpLookupEndpoints({server.url("/empty"), server.url("/bad"), server.url("/gone"), server.url("/stall"),
                                server.url("/query"), server.url("/stall"), server.url("/stall")});
  auto token = std::make_shared<CancelToken>();
  auto start = ui::Clock::now();
  auto r = RunSync(request.checkIp(token));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, ResultType::success);
  ASSERT_TRUE(r->data);
  EXPECT_EQ(r->data->ip, "203.0.113.9");
  EXPECT_EQ(r->data->countryCode, "NZ");
  EXPECT_TRUE(token->isCancelled());
  EXPECT_LT(ui::Clock::now() - start, std::chrono::seconds(5));
}

TEST(Request, CheckIpAllFailingIsSuccessWithoutDataAndCancelIsAnError) {
  TestHttpServer server(Lookups);
  Request request(Agents());
  std::vector<std::string> failing;
  for (const char* p : {"/empty", "/bad", "/gone", "/deep", "/query", "/gone", "/bad"})
    failing.push_back(server.url(p));
  failing[4] = server.url("/bad");  // the fifth's parser would accept /query
  request.SetIpLookupEndpoints(failing);
  auto none = RunSync(request.checkIp(nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->type, ResultType::success);
  EXPECT_FALSE(none->data);

  request.SetIpLookupEndpoints(std::vector<std::string>(7, server.url("/stall")));
  auto token = std::make_shared<CancelToken>();
  auto f = ui::Start(request.checkIp(token));
  ui::testing::RunLoopFor(std::chrono::milliseconds(100));
  token->cancel();
  auto cancelled = ui::testing::Wait(f, std::chrono::seconds(5));
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->type, ResultType::error);
  EXPECT_EQ(cancelled->message, "cancelled");
}

// The published Linux version against the running one.
TEST(Request, UpdateCheckReadsThePublishedVersion) {
  Request request(Agents());
  EXPECT_EQ(RunSync(request.checkForUpdate()).value(), std::nullopt);  // no source set yet
  std::optional<Json> published;
  request.SetUpdateSource(
      {[&]() -> ui::Task<std::optional<Json>> { co_return published; }, [] { return std::string("v1.2.0"); }});
  struct Case {
    const char* what;
    std::optional<Json> info;
    std::optional<Json> want;
  } cases[] = {
      {"no information", std::nullopt, std::nullopt},
      {"newer, with a leading v",
       Json{{"version", "v1.3.0"},
            {"body", "notes"},
            {"download_url", "https://d/x.AppImage"},
            {"forceUpdate", "1"},
            {"sha256", "ab"}},
       Json{{"tag_name", "v1.3.0"},
            {"name", "v1.3.0"},
            {"version", "v1.3.0"},
            {"body", "notes"},
            {"html_url", "https://d/x.AppImage"},
            {"download_url", "https://d/x.AppImage"},
            {"forceUpdate", true},
            {"sha256", "ab"}}},
      {"the same version", Json{{"version", "1.2.0"}}, std::nullopt},
      {"older", Json{{"version", "1.1.9"}}, std::nullopt},
      {"unreadable version", Json{{"version", "next"}}, std::nullopt},
      {"no version", Json{{"body", "x"}}, std::nullopt},
      {"platforms without linux", Json{{"version", "9.0.0"}, {"platforms", {{"windows", {{"version", "9.0.0"}}}}}},
       std::nullopt},
      {"the linux entry, top-level notes and force flag",
       Json{{"body", "top"}, {"forceUpdate", true}, {"platforms", {{"linux", {{"version", "1.2.1"}}}}}},
       Json{{"tag_name", "1.2.1"},
            {"name", "1.2.1"},
            {"version", "1.2.1"},
            {"body", "top"},
            {"html_url", ""},
            {"download_url", nullptr},
            {"forceUpdate", true},
            {"sha256", nullptr}}},
      {"no notes", Json{{"version", "2"}},
       Json{{"tag_name", "2"},
            {"name", "2"},
            {"version", "2"},
            {"body", "New version available"},
            {"html_url", ""},
            {"download_url", nullptr},
            {"forceUpdate", false},
            {"sha256", nullptr}}},
  };
  for (const auto& c : cases) {
    published = c.info;
    auto got = RunSync(request.checkForUpdate());
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

}  // namespace
}  // namespace zelk::app
