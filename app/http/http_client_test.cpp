#include "app/http/http_client.h"

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/http/test_server.h"

namespace zelk::app {
namespace {

using testing::TestHttpServer;
using ui::testing::Wait;

std::optional<std::string> Serve(const std::string& head) {
  if (head.starts_with("GET /ok ")) return TestHttpServer::Reply(200, "hello");
  if (head.starts_with("GET /404 ")) return TestHttpServer::Reply(404, "missing");
  if (head.starts_with("GET /big ")) return TestHttpServer::Reply(200, std::string(300000, 'b'));
  if (head.starts_with("GET /moved ")) return TestHttpServer::Reply(302, "", "Location: /ok\r\n");
  if (head.starts_with("GET http://")) return TestHttpServer::Reply(200, "via proxy");
  return std::nullopt;  // /stall
}

const HttpException* Http(const ui::Error& e) { return e.As<HttpException>(); }

TEST(HttpClient, GetsFollowsRedirectsAndReportsStatus) {
  TestHttpServer server(Serve);
  HttpClient client;
  client.AddInterceptor([](HttpRequest& r) { r.SetHeader("User-Agent", "test-agent"); });
  auto ok = Wait(client.get(server.url("/moved")));
  ASSERT_TRUE(ok && *ok) << (ok && !*ok ? ok->error().Text() : "");
  EXPECT_EQ((*ok)->statusCode, 200);
  EXPECT_EQ((*ok)->body, "hello");
  EXPECT_EQ((*ok)->url, server.url("/ok"));
  ASSERT_FALSE(server.heads().empty());
  EXPECT_NE(server.heads()[0].find("User-Agent: test-agent\r\n"), std::string::npos);

  auto missing = Wait(client.get(server.url("/404")));
  ASSERT_TRUE(missing && !*missing);
  ASSERT_TRUE(Http(missing->error()));
  EXPECT_EQ(Http(missing->error())->kind(), HttpException::Kind::badResponse);
  EXPECT_EQ(Http(missing->error())->statusCode(), 404);
  EXPECT_EQ(ui::compactError(missing->error()), "HttpException(badResponse, HTTP 404)");
}

TEST(HttpClient, UsesTheProxyOfEachRequest) {
  TestHttpServer proxy(Serve);
  HttpClient client;
  client.SetProxyCallback([&](const HttpRequest& r) {
    return r.url.find("via-proxy") != std::string::npos ? "PROXY u:p@127.0.0.1:" + std::to_string(proxy.port())
                                                        : "DIRECT";
  });
  auto r = Wait(client.get("http://via-proxy.example/x"));
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "");
  EXPECT_EQ((*r)->body, "via proxy");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_EQ(proxy.heads()[0].rfind("GET http://via-proxy.example/x HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(proxy.heads()[0].find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  TestHttpServer direct(Serve);
  auto d = Wait(client.get(direct.url("/ok")));
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(proxy.heads().size(), 1u);
}

// Credentials holding "@", ":", "/", "#" and "%" reach the proxy as they are.
TEST(HttpClient, ProxyCredentialsAreEncodedForTheProxyUrl) {
  EXPECT_EQ(CurlProxyOf("PROXY us@er:p@ss:w/rd#%@localhost:7890").value(),
            "http://us%40er:p%40ss%3Aw%2Frd%23%25@localhost:7890");
  EXPECT_EQ(CurlProxyOf("PROXY localhost:7890").value(), "http://localhost:7890");
  EXPECT_EQ(CurlProxyOf("DIRECT").value(), "");
  EXPECT_FALSE(CurlProxyOf("SOCKS localhost:1"));
  TestHttpServer proxy(Serve);
  HttpClient client;
  HttpRequest request;
  request.url = "http://via-proxy.example/y";
  request.proxy = "PROXY us@er:p@ss:w/rd#%@127.0.0.1:" + std::to_string(proxy.port());
  auto r = Wait(client.send(request));
  ASSERT_TRUE(r && *r) << (r && !*r ? r->error().Text() : "");
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_NE(proxy.heads()[0].find("Proxy-Authorization: Basic dXNAZXI6cEBzczp3L3JkIyU=\r\n"), std::string::npos)
      << proxy.heads()[0];
}

TEST(HttpClient, ReceiveTimeoutAndCancel) {
  TestHttpServer server(Serve);
  HttpClient client;
  HttpRequest stalled;
  stalled.url = server.url("/stall");
  stalled.receiveTimeout = std::chrono::seconds(1);
  auto start = ui::Clock::now();
  auto r = Wait(client.send(stalled));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(Http(r->error())->kind(), HttpException::Kind::receiveTimeout) << r->error().Text();
  EXPECT_GE(ui::Clock::now() - start, std::chrono::milliseconds(900));

  HttpRequest cancelled;
  cancelled.url = server.url("/stall");
  cancelled.cancelToken = std::make_shared<CancelToken>();
  auto f = client.send(cancelled);
  ui::testing::RunLoopFor(std::chrono::milliseconds(100));
  cancelled.cancelToken->cancel();
  auto c = Wait(f, std::chrono::seconds(5));
  ASSERT_TRUE(c && !*c);
  EXPECT_EQ(Http(c->error())->kind(), HttpException::Kind::cancel);
  EXPECT_EQ(Http(c->error())->message(), "cancelled");
}

TEST(HttpClient, ReportsDownloadProgressOnTheMainLoop) {
  TestHttpServer server(Serve);
  HttpClient client;
  HttpRequest big;
  big.url = server.url("/big");
  std::vector<std::pair<int64_t, int64_t>> seen;
  big.onReceiveProgress = [&](int64_t now, int64_t total) {
    EXPECT_TRUE(ui::IsMainThread());
    seen.emplace_back(now, total);
  };
  auto r = Wait(client.send(big));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->body.size(), 300000u);
  ui::testing::RunLoopFor(std::chrono::milliseconds(50));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().second, 300000);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
}

TEST(HttpClient, RefusedConnectionIsAConnectionError) {
  int port;
  {
    TestHttpServer gone(Serve);
    port = gone.port();
  }
  HttpClient client;
  auto r = Wait(client.get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(Http(r->error())->kind(), HttpException::Kind::connectionError);
  EXPECT_EQ(ui::compactError(r->error()), "HttpException(connectionError)");  // no response, no status
}

}  // namespace
}  // namespace zelk::app
