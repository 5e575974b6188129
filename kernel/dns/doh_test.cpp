#include "kernel/dns/doh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/tls/test_pki.h"
#include "kernel/dns/testing_pki.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/dialer/kerneldialer/kerneldialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/dns/testing_doh_front.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

using testing::DoHFront;
using testing::FrontMode;
using testing::Question;

class DoHUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dialer::InstallKernelDialer(); }
  static tls::testing::TestPki& Pki() { return testing::TrustedTestPki(); }
  void SetUp() override {
    if (!testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
    dnsmasq_ = std::make_unique<testing::Dnsmasq>(
        std::vector<std::string>{"--address=/example.test/10.1.2.3"});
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
  auto replies = AskAll(c, {3, 3, 3, 5}, [&](size_t i) {
    front_->SetMode(i < n ? cases[i].mode : FrontMode::kForward);
  });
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

TEST_F(DoHUpstream, DeadServerAndHttp3OnlyFail) {
  const int dead = testing::FreePort();
  const std::string deadURL = "https://127.0.0.1:" + std::to_string(dead) + "/dns-query";
  auto c = Build(deadURL);
  ASSERT_TRUE(c);
  auto r = Ask(c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("requesting " + deadURL + "?dns=")) << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(" (resErr:<nil>)")) << r.error().Message();

  auto h3 = Build(URL(), {{"h3", "true"}});
  ASSERT_TRUE(h3);
  auto r3 = Ask(h3, 1);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().Message(),
            "failed to init http client: [" + URL() +
                "] initializing http transport: HTTP1/1 and HTTP2 are not supported by this upstream");
  EXPECT_TRUE(front_->Requests().empty());
}

// A server that would rather speak HTTP/1.1 still gets HTTP/2, the only version offered.
TEST_F(DoHUpstream, ServerPreferringHttp11IsOfferedOnlyH2) {
  DoHFront front(Pki().Certificate(Pki().Leaf("P-256")), dnsmasq_->Addr(), {"http/1.1", "h2"});
  ASSERT_NE(front.Port(), 0);
  auto c = Build("https://127.0.0.1:" + std::to_string(front.Port()) + "/dns-query");
  ASSERT_TRUE(c);
  auto reply = Ask(c, 11);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->header.id, 11);
  EXPECT_EQ(front.Requests().size(), 1u);
}

// kdig, a real DNS over HTTPS client, gets its answer from the front the tests above use.
TEST_F(DoHUpstream, KdigAgreesWithTheFront) {
  if (::access("/usr/bin/kdig", X_OK) != 0) GTEST_SKIP() << "kdig is not installed";
  const std::string cmd = "/usr/bin/kdig @127.0.0.1 -p " + std::to_string(front_->Port()) +
                          " +https-get=/dns-query +tls-ca=" + (Pki().Dir() / "ca.pem").string() +
                          " +short +timeout=3 +retry=0 www.example.test A 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  EXPECT_NE(out.find("10.1.2.3"), std::string::npos) << out;
  auto seen = front_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].path.starts_with("/dns-query?dns=")) << seen[0].path;
}

}  // namespace
}  // namespace zelk::dns
