#include "kernel/dns/doh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/tls/engine/test_pki.h"
#include "kernel/dns/test_direct_dialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/dns/testing_doh_front.h"
#include "kernel/dns/testing_kdig.h"
#include "kernel/dns/testing_nginx_doh.h"
#include "kernel/dns/testing_pki.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

using testing::DoHFront;
using testing::FrontMode;
using testing::Question;

class DoHUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns::testing::InstallDirectUpstreams(); }
  static tls::testing::TestPki& Pki() { return testing::TrustedTestPki(); }
  void SetUp() override {
    if (!testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
    dnsmasq_ = std::make_unique<testing::Dnsmasq>(std::vector<std::string>{"--address=/example.test/10.1.2.3"});
    ASSERT_TRUE(dnsmasq_->Running());
    front_ = std::make_unique<DoHFront>(Pki().Certificate(Pki().Leaf("P-256")), dnsmasq_->Addr());
    ASSERT_NE(front_->Port(), 0);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(front_->Port()) + "/dns-query"; }
  static ClientPtr Build(const std::string& url, std::map<std::string, std::string> params = {}) {
    auto c = transform({NameServer{.Net = "https", .Addr = url, .Params = std::move(params)}}, nullptr);
    return c.empty() ? nullptr : c[0];
  }
  // Runs the queries in order on one event loop (the cached connection lives on it), with
  // before(i) called ahead of query i; the connection is dropped at the end.
  static std::vector<Result<Msg>> AskAll(const ClientPtr& c, std::vector<uint16_t> ids,
                                         std::function<void(size_t)> before = {}) {
    return zelk::testing::RunTask([&]() -> Task<std::vector<Result<Msg>>> {
      std::vector<Result<Msg>> out;
      for (size_t i = 0; i < ids.size(); ++i) {
        if (before) before(i);
        out.push_back(co_await c->ExchangeContext(Context(), Question("www.example.test.", message::type::A, ids[i])));
      }
      c->ResetConnection();
      co_return out;
    });
  }
  static Result<Msg> Ask(const ClientPtr& c, uint16_t id) { return std::move(AskAll(c, {id})[0]); }

  std::unique_ptr<testing::Dnsmasq> dnsmasq_;
  std::unique_ptr<DoHFront> front_;
};

TEST_F(DoHUpstream, QueriesShareOneConnectionAndServerSeesIdZero) {
  auto c = Build(URL());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Address(), URL());
  const std::vector<uint16_t> ids{7, 9};
  auto replies = AskAll(c, ids);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto& reply = replies[i];
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->header.id, ids[i]);
    ASSERT_EQ(msgToIP(*reply).size(), 1u);
    EXPECT_EQ(msgToIP(*reply)[0].to_string(), "10.1.2.3");
  }
  EXPECT_EQ(front_->Connections(), 1);
  auto seen = front_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.id, 0);
    EXPECT_TRUE(s.path.starts_with("/dns-query?dns=")) << s.path;
    EXPECT_EQ(s.path.find('&'), std::string::npos) << s.path;
    EXPECT_EQ(s.path.find('='), s.path.rfind('=')) << "padded base64: " << s.path;
    EXPECT_EQ(s.accept, "application/dns-message");
  }
}

TEST_F(DoHUpstream, LyingServerFailsAndResetClientServesTheNextQuery) {
  const std::string prefix = "https://127.0.0.1:" + std::to_string(front_->Port()) + "/dns-query?dns=";
  struct Case {
    FrontMode mode;
    std::string expect;
  } cases[] = {
      {FrontMode::kStatus503, "expected status 200, got 503 from " + prefix},
      {FrontMode::kWrongId, "dns: id mismatch (resErr:<nil>)"},
      {FrontMode::kGarbage, "unpacking response from " + prefix},
  };
  auto c = Build(URL());
  ASSERT_TRUE(c);
  const size_t n = std::size(cases);
  auto replies =
      AskAll(c, {3, 3, 3, 5}, [&](size_t i) { front_->SetMode(i < n ? cases[i].mode : FrontMode::kForward); });
  for (size_t i = 0; i < n; ++i) {
    ASSERT_FALSE(replies[i]);
    const std::string& text = replies[i].error().Message();
    EXPECT_NE(text.find(cases[i].expect), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" (resErr:<nil>)")) << text;
  }
  auto& good = replies[n];
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(good->header.id, 5);
}

TEST_F(DoHUpstream, DeadServerAndHttp3OnlyWithoutQuicFail) {
  const int dead = testing::FreePort();
  const std::string deadURL = "https://127.0.0.1:" + std::to_string(dead) + "/dns-query";
  auto c = Build(deadURL);
  ASSERT_TRUE(c);
  auto r = Ask(c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("requesting " + deadURL + "?dns=")) << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(" (resErr:<nil>)")) << r.error().Message();

  // HTTP/3 alone, to a server that speaks no QUIC: nothing goes over TCP.
  auto h3 = Build(URL(), {{"h3", "true"}});
  ASSERT_TRUE(h3);
  auto r3 = Ask(h3, 1);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Message().starts_with("requesting " + URL() + "?dns=")) << r3.error().Message();
  EXPECT_TRUE(front_->Requests().empty());
}

// nginx, a real HTTP server, as the front: HTTP/2 where it is offered, HTTP/1.1 where the
// server picks it over TLS, and plain HTTP/1.1 for an "http" URL; each kind keeps one
// connection for consecutive queries.
TEST_F(DoHUpstream, ThroughNginxOverEachHttpVersion) {
  if (!testing::HaveNginx()) GTEST_SKIP() << "nginx is not installed";
  DoHFront backend(nullptr, dnsmasq_->Addr());
  ASSERT_NE(backend.Port(), 0);
  testing::NginxDoHFront nginx(Pki(), backend.Port());
  ASSERT_TRUE(nginx.Running());
  struct Case {
    std::string url;
    bool preferH3;
    std::string protocol;
  } cases[] = {
      {nginx.H2URL(), false, "HTTP/2.0"},
      {nginx.H2URL(), true, "HTTP/2.0"},
      {nginx.Http1URL(), false, "HTTP/1.1"},
      {nginx.PlainURL(), false, "HTTP/1.1"},
  };
  size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.preferH3 ? " prefer-h3" : ""));
    auto clients = transform({NameServer{.Net = "https", .Addr = c.url, .PreferH3 = c.preferH3}}, nullptr);
    ASSERT_EQ(clients.size(), 1u);
    auto replies = AskAll(clients[0], {21, 22});
    for (size_t i = 0; i < replies.size(); ++i) {
      ASSERT_TRUE(replies[i]) << replies[i].error().Message();
      EXPECT_EQ(replies[i]->header.id, 21 + i);
      ASSERT_EQ(msgToIP(*replies[i]).size(), 1u);
      EXPECT_EQ(msgToIP(*replies[i])[0].to_string(), "10.1.2.3");
    }
    auto seen = nginx.Requests(logged + 2);
    ASSERT_EQ(seen.size(), logged + 2);
    EXPECT_EQ(seen[logged].connection, seen[logged + 1].connection);
    for (size_t i = logged; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].protocol, c.protocol);
      EXPECT_TRUE(seen[i].uri.starts_with("/dns-query?dns=")) << seen[i].uri;
    }
    logged = seen.size();
  }
  EXPECT_EQ(dnsmasq_->Queries("www.example.test"), 8);
  // kdig's own DNS over HTTPS gets the same answer through nginx.
  if (testing::HaveKdig()) {
    const std::string out = testing::KdigShort(
        nginx.H2Port(), "+https-get=/dns-query +tls-ca=" + (Pki().Dir() / "ca.pem").string(), "www.example.test A");
    EXPECT_NE(out.find("10.1.2.3"), std::string::npos) << out;
  }
}

// Queries at once share one HTTP/2 connection; over HTTP/1.1 each takes a connection of its
// own, and a few stay open for the queries after them.
TEST_F(DoHUpstream, ParallelQueriesThroughNginx) {
  if (!testing::HaveNginx()) GTEST_SKIP() << "nginx is not installed";
  DoHFront backend(nullptr, dnsmasq_->Addr());
  testing::NginxDoHFront nginx(Pki(), backend.Port());
  ASSERT_TRUE(nginx.Running());
  // The distinct connections of the log lines from `from` on, once `total` lines are there.
  auto connections = [&](size_t from, size_t total) {
    std::set<long> seen;
    auto logged = nginx.Requests(total);
    for (size_t i = from; i < logged.size(); ++i) seen.insert(logged[i].connection);
    return seen.size();
  };
  auto h2 = Build(nginx.H2URL());
  auto http1 = Build(nginx.Http1URL());
  ASSERT_TRUE(h2 && http1);
  zelk::testing::RunTask([&]() -> Task<void> {
    EXPECT_EQ(co_await testing::Parallel(h2, 12), 12);
    EXPECT_EQ(connections(0, 12), 1u);
    h2->ResetConnection();
    EXPECT_EQ(co_await testing::Parallel(http1, 12), 12);
    const size_t first = nginx.Requests(24).size();
    for (int i = 0; i < 6; ++i) {
      auto r = co_await http1->ExchangeContext(Context(), Question("www.example.test.", message::type::A, 1));
      EXPECT_TRUE(r) << r.error().Message();
    }
    // One after another, the queries reuse the most recently returned connection.
    EXPECT_EQ(connections(first, first + 6), 1u);
    http1->ResetConnection();
  });
}

// A kept-alive HTTP/1.1 connection that the server closed while idle costs one attempt: the
// query goes again on a new connection and succeeds.
TEST_F(DoHUpstream, StaleKeptAliveConnectionIsReplaced) {
  if (!testing::HaveNginx()) GTEST_SKIP() << "nginx is not installed";
  DoHFront backend(nullptr, dnsmasq_->Addr());
  testing::NginxDoHFront nginx(Pki(), backend.Port(), "keepalive_timeout 1s;");
  ASSERT_TRUE(nginx.Running());
  auto c = Build(nginx.PlainURL());
  ASSERT_TRUE(c);
  auto replies = AskAll(c, {31, 32}, [](size_t i) {
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  });
  for (auto& r : replies) ASSERT_TRUE(r) << r.error().Message();
  auto seen = nginx.Requests(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].connection, seen[1].connection);
}

// kdig, a real DNS over HTTPS client, gets its answer from the front the tests above use.
TEST_F(DoHUpstream, KdigAgreesWithTheFront) {
  if (!testing::HaveKdig()) GTEST_SKIP() << "kdig is not installed";
  const std::string out = testing::KdigShort(
      front_->Port(), "+https-get=/dns-query +tls-ca=" + (Pki().Dir() / "ca.pem").string(), "www.example.test A");
  EXPECT_NE(out.find("10.1.2.3"), std::string::npos) << out;
  auto seen = front_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].path.starts_with("/dns-query?dns=")) << seen[0].path;
}

}  // namespace
}  // namespace zelk::dns
