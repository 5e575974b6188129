#include "kernel/dns/resolver.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/kerneldialer/kerneldialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

using testing::Question;
using namespace std::chrono_literals;

class NameIs final : public constant::DomainMatcher {
 public:
  explicit NameIs(std::string n) : n_(std::move(n)) {}
  bool MatchDomain(const std::string& host) const override { return host == n_; }

 private:
  std::string n_;
};

class IpIs final : public constant::IpMatcher {
 public:
  explicit IpIs(std::string ip) : ip_(std::move(ip)) {}
  bool MatchIp(const netio::IPAddr& ip) const override { return ip.to_string() == ip_; }

 private:
  std::string ip_;
};

TEST(CacheTest, TtlRewrite) {
  Msg r = Question("x.test.");
  r.answer = {testing::ARecord("x.test.", {1, 1, 1, 1}, 300), testing::ARecord("x.test.", {1, 1, 1, 2}, 600)};
  r.authority = {testing::ARecord("x.test.", {1, 1, 1, 3}, 20)};
  Msg later = r;
  updateMsgTTL(later, 270);
  EXPECT_EQ(later.answer[0].ttl, 270u);
  EXPECT_EQ(later.answer[1].ttl, 570u);
  EXPECT_EQ(later.authority[0].ttl, 20u);  // never above what it was
  setMsgTTL(later, 1);
  EXPECT_EQ(later.answer[1].ttl, 1u);
  EXPECT_EQ(minimalTTL({}), 0u);
}

TEST(CacheTest, WhatIsStored) {
  auto cache = newCache("lru", 0);
  auto put = [&](Msg m) {
    putMsgToCache(*cache, m.question.front(), m);
    return getMsgFromCache(*cache, m.question.front());
  };
  Msg acme = Question("_acme-challenge.x.test.", message::type::TXT);
  acme.answer.push_back(message::RR{"_acme-challenge.x.test.", message::type::TXT, 1, 60, message::TXTData{{"t"}}});
  EXPECT_FALSE(put(acme));
  Msg nx = Question("nx.test.");
  nx.SetRcode(message::rcode::NameError);
  EXPECT_FALSE(put(nx));  // no records: nothing to time it by
  nx.authority.push_back(message::RR{"test.", message::type::SOA, 1, 120, message::SOAData{}});
  auto soa = put(nx);
  ASSERT_TRUE(soa);
  EXPECT_NEAR(std::chrono::duration<double>(soa->second - std::chrono::system_clock::now()).count(), 120, 2);
  Msg sf = Question("sf.test.");
  sf.SetRcode(message::rcode::ServerFailure);
  sf.edns = message::Edns0{};
  sf.answer.push_back(testing::ARecord("sf.test.", {1, 2, 3, 4}, 600));
  auto failure = put(sf);
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->first.edns);
  EXPECT_NEAR(std::chrono::duration<double>(failure->second - std::chrono::system_clock::now()).count(), 5, 2);
}

class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dialer::InstallKernelDialer(); }
  void SetUp() override {
    if (!testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  }
  static NameServer Udp(const testing::Dnsmasq& s) { return NameServer{.Addr = s.Addr()}; }
  static Result<Msg> Ask(const ResolverPtr& r, Msg q) {
    return zelk::testing::RunTask([&] { return r->ExchangeContext(Context(), q); });
  }
};

TEST_F(ResolverTest, CachedAndStaleAnswers) {
  testing::Dnsmasq server({"--address=/example.test/10.1.2.3", "--local-ttl=1"});
  ASSERT_TRUE(server.Running());
  auto r = NewResolver(Config{.Main = {Udp(server)}})->Main;
  auto first = Ask(r, Question("www.example.test."));
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Ask(r, Question("www.example.test.", message::type::A, 99));
  ASSERT_TRUE(second);
  EXPECT_EQ(msgToIP(*second).at(0).to_string(), "10.1.2.3");
  EXPECT_EQ(server.Queries("www.example.test"), 1);
  std::this_thread::sleep_for(2100ms);
  // Past its expiry the answer is still served, with TTL 1, and refreshed behind the caller.
  auto stale = Ask(r, Question("www.example.test."));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->answer.at(0).ttl, 1u);
  EXPECT_EQ(server.Queries("www.example.test"), 2);
}

TEST_F(ResolverTest, IdenticalQuestionsInFlightShareOneExchange) {
  testing::Dnsmasq server({"--address=/example.test/10.1.2.3"});
  ASSERT_TRUE(server.Running());
  auto r = NewResolver(Config{.Main = {Udp(server)}})->Main;
  // Several threads and strands at once, as the kernel runs them.
  Runtime rt(4);
  rt.Start();
  constexpr int kCallers = 16;
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(rt.MakeStrand(), [&, i]() -> Task<void> {
      auto got = co_await r->ExchangeContext(Context(), Question("merged.example.test.", message::type::A, static_cast<uint16_t>(i)));
      if (got && msgToIP(*got).size() == 1) ++ok;
      ++done;
    }, boost::asio::detached);
  }
  for (int i = 0; i < 500 && done < kCallers; ++i) std::this_thread::sleep_for(10ms);
  rt.Stop();
  EXPECT_EQ(ok, kCallers);
  EXPECT_EQ(server.Queries("merged.example.test"), 1);
}

TEST_F(ResolverTest, FallbackAndItsFilters) {
  testing::Dnsmasq main({"--address=/example.test/10.1.2.3", "--address=/nx.test/",
                         "--txt-record=txt.example.test,main"});
  testing::Dnsmasq fallback({"--address=/example.test/10.9.9.9", "--address=/nx.test/10.9.9.8",
                             "--txt-record=txt.example.test,fallback"});
  ASSERT_TRUE(main.Running() && fallback.Running());
  auto first = [](const Result<Msg>& m) {
    return m && !msgToIP(*m).empty() ? msgToIP(*m)[0].to_string() : std::string("none");
  };
  {
    auto r = NewResolver(Config{.Main = {Udp(main)}, .Fallback = {Udp(fallback)}})->Main;
    EXPECT_EQ(first(Ask(r, Question("a.example.test."))), "10.1.2.3");
    EXPECT_EQ(first(Ask(r, Question("nx.test."))), "10.9.9.8");  // no address in the main answer
    auto txt = Ask(r, Question("txt.example.test.", message::type::TXT));
    ASSERT_TRUE(txt);
    EXPECT_EQ(std::get<message::TXTData>(txt->answer.at(0).data).texts.at(0), "main");
    EXPECT_EQ(fallback.Queries("txt.example.test"), 0);
  }
  {
    Config c{.Main = {Udp(main)}, .Fallback = {Udp(fallback)}};
    c.FallbackIPFilter = {std::make_shared<IpIs>("10.1.2.3")};
    c.FallbackDomainFilter = {std::make_shared<NameIs>("only.example.test")};
    c.FallbackLazyQuery = true;
    auto r = NewResolver(c)->Main;
    EXPECT_EQ(first(Ask(r, Question("b.example.test."))), "10.9.9.9");
    EXPECT_EQ(first(Ask(r, Question("only.example.test."))), "10.9.9.9");
    EXPECT_EQ(main.Queries("only.example.test"), 0);
  }
}

TEST_F(ResolverTest, PoliciesChooseTheUpstreams) {
  testing::Dnsmasq main({"--address=/example.test/10.1.2.3"});
  testing::Dnsmasq other({"--address=/example.test/10.7.7.7"});
  ASSERT_TRUE(main.Running() && other.Running());
  Config c{.Main = {Udp(main)}, .DirectServer = {Udp(main)}, .DirectFollowPolicy = true};
  c.NameServerPolicy = {Policy{.Matcher = std::make_shared<NameIs>("p.example.test"), .NameServers = {Udp(other)}},
                        Policy{.Matcher = std::make_shared<NameIs>("q.example.test"),
                               .NameServers = {NameServer{.Net = "rcode", .Addr = "server_failure"}}}};
  auto rs = NewResolver(c);
  auto p = Ask(rs->Main, Question("p.example.test."));
  ASSERT_TRUE(p);
  EXPECT_EQ(msgToIP(*p).at(0).to_string(), "10.7.7.7");
  auto q = Ask(rs->Main, Question("q.example.test."));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Rcode(), message::rcode::ServerFailure);
  EXPECT_EQ(rs->DirectResolver->policies(), rs->Main->policies());
  // Equal entries across the lists share one client.
  EXPECT_EQ(rs->DirectResolver->mainClients().at(0), rs->Main->mainClients().at(0));
}

TEST_F(ResolverTest, Lookups) {
  testing::Dnsmasq server({"--address=/dual.test/10.1.2.3", "--address=/dual.test/fd00::3"});
  ASSERT_TRUE(server.Running());
  auto r = NewResolver(Config{.Main = {Udp(server)}})->Main;
  auto run = [&](auto fn) { return zelk::testing::RunTask(fn); };
  auto both = run([&] { return r->LookupIP(Context(), "dual.test"); });
  ASSERT_TRUE(both) << both.error().Message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].to_string(), "10.1.2.3");
  EXPECT_EQ((*both)[1].to_string(), "fd00::3");
  auto v6 = run([&] { return r->LookupIPv6(Context(), "1.2.3.4"); });
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "ip version error");
  auto mapped = run([&] { return r->LookupIPv4(Context(), "::ffff:1.2.3.4"); });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->at(0).to_string(), "1.2.3.4");
  auto none = run([&] { return r->LookupIPv4(Context(), "nothing.test"); });
  EXPECT_FALSE(none);
  auto empty = run([&] { return r->ExchangeContext(Context(), Msg{}); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "should have one question at least");
}

}  // namespace
}  // namespace zelk::dns
