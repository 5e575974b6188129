/*
 * Checks the DNS cache helpers, the resolver's exchange and address lookup paths, and how fallback
 * filters and policies choose an upstream. The first tests use in-process clients with scripted
 * delays. Those on the fixture ask real dnsmasq processes and read the servers' query counts,
 * which tell a cached or shared answer from a new exchange. RunTask drives single calls to their
 * end. The two concurrency tests also start a Runtime and hold a caller at a chosen point, with a
 * gate or a blocking cache, so that the order of events does not rest on sleeps.
 */
#include "kernel/dns/resolver.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/test_direct_dialer.h"
#include "kernel/dns/testing_clients.h"
#include "kernel/dns/testing_dnsmasq.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

using testing::Question;
using namespace std::chrono_literals;

class NameIs final : public api::DomainMatcher {
 public:
  explicit NameIs(std::string n) : n_(std::move(n)) {}
  bool MatchDomain(const std::string& host) const override { return host == n_; }

 private:
  std::string n_;
};

class IpIs final : public api::IpMatcher {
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
  // The answer section's smallest TTL, 300, is to become 270, so both answers lose 30 and keep
  // their distance: 300 gives 270 and 600 gives 570.
  updateMsgTTL(later, 270);
  EXPECT_EQ(later.answer[0].ttl, 270u);
  EXPECT_EQ(later.answer[1].ttl, 570u);
  EXPECT_EQ(later.authority[0].ttl, 20u);  // never above what it was
  // Unlike the update above, this flattens the values: the 570 becomes 1 and the distance between
  // records is lost.
  setMsgTTL(later, 1);
  EXPECT_EQ(later.answer[1].ttl, 1u);
  // With no records there is no minimum, and 0 stands for that.
  EXPECT_EQ(minimalTTL({}), 0u);
}

TEST(CacheTest, WhatIsStored) {
  auto cache = newCache("lru", 0);
  // Stores a message and reads it straight back under the same question, so an empty result means
  // the cache refused it.
  auto put = [&](Msg m) {
    putMsgToCache(*cache, m.question.front(), m);
    return getMsgFromCache(*cache, m.question.front());
  };
  // The record has a TTL of 60 and could be timed, so the refusal comes from the question itself.
  // A challenge token changes with each validation, and an old one would make it fail.
  Msg acme = Question("_acme-challenge.x.test.", message::type::TXT);
  acme.answer.push_back(message::RR{"_acme-challenge.x.test.", message::type::TXT, 1, 60, message::TXTData{{"t"}}});
  EXPECT_FALSE(put(acme));
  Msg nx = Question("nx.test.");
  nx.SetRcode(message::rcode::NameError);
  EXPECT_FALSE(put(nx));  // no records: nothing to time it by
  // The SOA record in the authority section gives the negative answer a lifetime: its TTL of 120
  // becomes the expiry. The tolerance of 2 seconds covers rounding and the time the test takes.
  nx.authority.push_back(message::RR{"test.", message::type::SOA, 1, 120, message::SOAData{}});
  auto soa = put(nx);
  ASSERT_TRUE(soa);
  EXPECT_NEAR(std::chrono::duration<double>(soa->second - std::chrono::system_clock::now()).count(), 120, 2);
  Msg sf = Question("sf.test.");
  sf.SetRcode(message::rcode::ServerFailure);
  sf.edns = message::Edns0{};
  // A TTL of 600 is far from the 5 seconds expected below, which shows that a server failure gets
  // a short lifetime whatever its records say.
  sf.answer.push_back(testing::ARecord("sf.test.", {1, 2, 3, 4}, 600));
  auto failure = put(sf);
  ASSERT_TRUE(failure);
  // EDNS data belongs to a single exchange between two hosts, so the stored copy must not carry it
  // to later callers.
  EXPECT_FALSE(failure->first.edns);
  EXPECT_NEAR(std::chrono::duration<double>(failure->second - std::chrono::system_clock::now()).count(), 5, 2);
}

// Answers A and AAAA questions differently: each after its own delay, a failure when the
// type has no records.
class ByType final : public dnsClient {
 public:
  ByType(std::vector<message::RR> a, std::chrono::milliseconds aDelay, std::vector<message::RR> aaaa,
         std::chrono::milliseconds aaaaDelay)
      : a_(std::move(a)), aaaa_(std::move(aaaa)), a_delay_(aDelay), aaaa_delay_(aaaaDelay) {}
  std::string Address() const override { return "bytype://"; }
  void ResetConnection() override {}
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg q) override {
    ++calls;
    // Any type other than A is treated as AAAA, and a query without a question makes at() throw.
    const bool v4 = q.question.at(0).qtype == message::type::A;
    // The child context serves as a timer that the caller can cut short: Wait returns when the
    // delay has passed or when ctx ends. The check that follows must read ctx, because wait has
    // ended in both cases.
    auto [wait, cancel] = WithTimeout(ctx, v4 ? a_delay_ : aaaa_delay_);
    co_await wait.Wait();
    if (auto err = ctx.Err()) co_return Fail(*err);
    const auto& rrs = v4 ? a_ : aaaa_;
    if (rrs.empty()) co_return Fail(Error("no records here"));
    Msg r = message::ReplyTo(q);
    r.answer = rrs;
    co_return r;
  }
  // Raised before the delay, so exchanges that fail or are cancelled count too.
  std::atomic<int> calls{0};

 private:
  std::vector<message::RR> a_, aaaa_;
  std::chrono::milliseconds a_delay_, aaaa_delay_;
};

// Builds a record for fd00::1, the text the lookups below compare with: the first byte is 0xfd,
// the last is 1 and those between stay zero.
message::RR AAAARecord(const std::string& name) {
  message::AAAAData d;
  d.addr[0] = 0xfd;
  d.addr[15] = 1;
  return message::RR{name, message::type::AAAA, message::kClassINET, 60, d};
}

// The delays place the AAAA reply on either side of the resolver's wait: 400 ms has to fall
// outside it and 1 ms inside. Lengthening that wait towards 400 ms would break the first case.
TEST(LookupIPTest, TheIPv6WaitAfterTheIPv4Answer) {
  auto run = [](const ResolverPtr& r) {
    return zelk::testing::RunTask([&] { return r->LookupIP(Context(), "x.test"); });
  };
  // The AAAA answer comes after the wait: the A list alone, here empty, without error.
  auto late =
      std::make_shared<ByType>(std::vector<message::RR>{}, 1ms, std::vector<message::RR>{AAAARecord("x.test.")}, 400ms);
  auto lateGot = run(NewResolverFromClient(late));
  ASSERT_TRUE(lateGot) << lateGot.error().Message();
  // The A question failed and AAAA was still open, yet the lookup succeeds with nothing in it.
  // Callers therefore have to check for an empty list as well as for an error.
  EXPECT_TRUE(lateGot->empty());
  // In time, it follows the A list.
  auto both = std::make_shared<ByType>(std::vector<message::RR>{testing::ARecord("x.test.", {10, 0, 0, 1})}, 1ms,
                                       std::vector<message::RR>{AAAARecord("x.test.")}, 1ms);
  auto bothGot = run(NewResolverFromClient(both));
  ASSERT_TRUE(bothGot);
  ASSERT_EQ(bothGot->size(), 2u);
  EXPECT_EQ((*bothGot)[1].to_string(), "fd00::1");
  // Both fail: not found.
  auto none = std::make_shared<ByType>(std::vector<message::RR>{}, 1ms, std::vector<message::RR>{}, 1ms);
  auto noneGot = run(NewResolverFromClient(none));
  ASSERT_FALSE(noneGot);
  EXPECT_EQ(noneGot.error().Message(), "couldn't find ip");
  // Primary IPv4 waits for AAAA only when A fails.
  auto lateResolver = NewResolverFromClient(late);
  // The timing is the one that gave LookupIP an empty list: A fails after 1 ms and AAAA answers
  // after 400 ms. This lookup stays until the IPv6 address arrives.
  auto primary = zelk::testing::RunTask([&] { return lateResolver->LookupIPPrimaryIPv4(Context(), "x.test"); });
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->at(0).to_string(), "fd00::1");
}

TEST(ExchangeTest, ACallerThatGivesUpStillFillsTheCache) {
  auto slow = std::make_shared<ByType>(std::vector<message::RR>{testing::ARecord("x.test.", {10, 0, 0, 1})}, 200ms,
                                       std::vector<message::RR>{}, 1ms);
  auto r = NewResolverFromClient(slow);
  auto impatient = zelk::testing::RunTask([&]() -> Task<Result<Msg>> {
    // The caller leaves after 20 ms while the upstream needs 200 ms. ByType fails as soon as the
    // context it was given ends, so a reply can reach the cache only if the exchange does not run
    // under this caller's deadline.
    auto [ctx, cancel] = WithTimeout(Context(), 20ms);
    co_return co_await r->ExchangeContext(ctx, Question("x.test."));
  });
  ASSERT_FALSE(impatient);
  EXPECT_TRUE(impatient.error().IsTimeout()) << impatient.error().Message();
  // RunTask ran the exchange to its end: the reply is cached, and the refresh joined it.
  EXPECT_EQ(slow->calls, 1);
  // The call count stays at 1 after this question, so the reply came from the cache and not from
  // the upstream.
  auto cached = zelk::testing::RunTask([&] { return r->ExchangeContext(Context(), Question("x.test.")); });
  ASSERT_TRUE(cached);
  EXPECT_EQ(slow->calls, 1);
  EXPECT_EQ(msgToIP(*cached).at(0).to_string(), "10.0.0.1");
}

// Base for the tests that need a real server. The direct upstreams are installed once, before the
// first test, while the check for dnsmasq runs before each one.
class ResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dns::testing::InstallDirectUpstreams(); }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own.
    if (!testing::HaveDnsmasq()) GTEST_SKIP() << "dnsmasq is not installed";
  }
  static NameServer Udp(const testing::Dnsmasq& s) { return NameServer{.Addr = s.Addr()}; }
  // Blocks until the exchange has ended, along with a refresh it leaves running, so a server's
  // query count can be read right after it returns. Capturing by reference is enough because r and
  // q outlive the call.
  static Result<Msg> Ask(const ResolverPtr& r, Msg q) {
    return zelk::testing::RunTask([&] { return r->ExchangeContext(Context(), q); });
  }
};

TEST_F(ResolverTest, CachedAndStaleAnswers) {
  // Expiry counts whole seconds: a TTL of 2 leaves at least one second for the cached read.
  testing::Dnsmasq server({"--address=/example.test/10.1.2.3", "--local-ttl=2"});
  ASSERT_TRUE(server.Running());
  auto r = NewResolver(Config{.Main = {Udp(server)}})->Main;
  auto first = Ask(r, Question("www.example.test."));
  ASSERT_TRUE(first) << first.error().Message();
  // The 99 makes this query differ from the first one, but the question is the same, and the cache
  // goes by the question.
  auto second = Ask(r, Question("www.example.test.", message::type::A, 99));
  ASSERT_TRUE(second);
  EXPECT_EQ(msgToIP(*second).at(0).to_string(), "10.1.2.3");
  // Counted at the server: two answers from one query mean that the second came from the cache.
  EXPECT_EQ(server.Queries("www.example.test"), 1);
  // Longer than the TTL of 2 seconds, so the entry has expired by the next question.
  std::this_thread::sleep_for(2100ms);
  // Past its expiry the answer is still served, with TTL 1, and refreshed behind the caller.
  auto stale = Ask(r, Question("www.example.test."));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->answer.at(0).ttl, 1u);
  // The added query is the refresh. The caller did not wait for its result, as the TTL of 1 above
  // shows.
  EXPECT_EQ(server.Queries("www.example.test"), 2);
}

// Holds every exchange of the client it wraps until the gate opens.
class GatedClient final : public wrappedClient {
 public:
  using wrappedClient::wrappedClient;
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    // Counted ahead of the gate, so an exchange that is still held shows up as well.
    ++calls;
    co_await gate.AsyncWait();
    co_return co_await c_->ExchangeContext(std::move(ctx), std::move(query));
  }
  singleflight::Latch gate;
  std::atomic<int> calls{0};
};

TEST_F(ResolverTest, IdenticalQuestionsInFlightShareOneExchange) {
  testing::Dnsmasq server({"--address=/example.test/10.1.2.3"});
  ASSERT_TRUE(server.Running());
  // The server's answer has TTL 0 and is not cached: a caller that came after the exchange
  // ended would start one of its own. The gate keeps the exchange open until every caller
  // has joined it.
  auto gated = std::make_shared<GatedClient>(newClient(server.Addr(), nullptr, "udp", {}, nullptr, ""));
  auto r = std::make_shared<Resolver>(Resolver::Options{.main = {gated}});
  // Several threads and strands at once, as the kernel runs them.
  Runtime rt(4);
  rt.Start();
  constexpr int kCallers = 16;
  std::vector<boost::asio::any_io_executor> strands;
  // Written on the runtime's threads and polled from the test's thread, hence atomic.
  std::atomic<int> started{0}, parked{0}, ok{0}, done{0};
  for (int i = 0; i < kCallers; ++i) {
    // With a strand each, the callers can run in parallel, while work posted later to a strand
    // still runs behind its caller.
    strands.push_back(rt.MakeStrand());
    boost::asio::co_spawn(
        strands.back(),
        [&, i]() -> Task<void> {
          ++started;
          // The last argument differs for each caller and must not keep the questions from being
          // merged.
          auto got = co_await r->ExchangeContext(
              Context(), Question("merged.example.test.", message::type::A, static_cast<uint16_t>(i)));
          // A caller counts as served only if its own copy of the shared reply holds exactly one
          // address.
          if (got && msgToIP(*got).size() == 1) ++ok;
          ++done;
        },
        boost::asio::detached);
  }
  auto until = [](auto pred) {
    // Polls every 10 ms for about 30 seconds at most (3000 rounds). The predicate is read once
    // more at the end, so the result reflects the latest state.
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
  };
  ASSERT_TRUE(until([&] { return started == kCallers; }));
  // A caller runs without a break until it waits for the exchange, so what its strand runs
  // next finds it waiting.
  for (auto& s : strands) boost::asio::post(s, [&] { ++parked; });
  ASSERT_TRUE(until([&] { return parked == kCallers; }));
  // Opened only after all 16 callers are known to be waiting. An earlier release could let the
  // exchange end before the last ones joined, and they would start another.
  gated->gate.Release();
  EXPECT_TRUE(until([&] { return done == kCallers; }));
  rt.Stop();
  EXPECT_EQ(ok, kCallers);
  // The 16 callers led to one call of the client, and the count below confirms one query at the
  // server.
  EXPECT_EQ(gated->calls, 1);
  EXPECT_EQ(server.Queries("merged.example.test"), 1);
}

// The resolver's cache, except that the first lookup that misses returns only when the test
// lets it go: its caller reaches the exchange after others' exchanges ended.
class HeldMissCache final : public dnsCache {
 public:
  // The lookup is done before the hold and its result is returned unchanged. The held caller
  // therefore still sees a miss, even if the entry was stored while it waited.
  std::tuple<CachedMsg, WallTime, bool> GetWithExpire(const std::string& key) override {
    auto got = c_->GetWithExpire(key);
    // A hit does not use up the hold, and exchange lets just one miss through to it, which also
    // keeps missed_ from being set twice. The wait blocks the whole thread, not only the
    // coroutine, and gives up after 30 seconds so that a failing test still ends.
    if (!std::get<2>(got) && !held_.exchange(true)) {
      missed_.set_value();
      (void)go_.get_future().wait_for(30s);
    }
    return got;
  }
  void SetWithExpire(const std::string& key, CachedMsg reply, WallTime expiry) override {
    c_->SetWithExpire(key, std::move(reply), expiry);
  }
  void Clear() override { c_->Clear(); }

  // May be called once, since a promise hands out its future a single time. False means that no
  // lookup missed within 30 seconds.
  bool Missed() { return missed_.get_future().wait_for(30s) == std::future_status::ready; }
  // Also for one call: setting the promise a second time throws.
  void Go() { go_.set_value(); }

 private:
  std::shared_ptr<dnsCache> c_ = newCache("", 0);
  std::atomic<bool> held_{false};
  std::promise<void> missed_, go_;
};

TEST_F(ResolverTest, AQuestionThatMissedTheCacheAsAnExchangeEndedTakesItsAnswer) {
  // A TTL of 60 outlasts the longest hold of 30 seconds, so the answer is still fresh when the
  // held caller goes on.
  testing::Dnsmasq server({"--address=/example.test/10.1.2.3", "--local-ttl=60"});
  ASSERT_TRUE(server.Running());
  auto cache = std::make_shared<HeldMissCache>();
  auto r = std::make_shared<Resolver>(
      Resolver::Options{.main = {newClient(server.Addr(), nullptr, "udp", {}, nullptr, "")}, .cache = cache});
  // Carries the held caller's result from the runtime's thread to the test's.
  std::promise<Result<Msg>> late;
  Runtime rt(1);  // the held caller's thread; the test's own runs the other caller
  rt.Start();
  boost::asio::co_spawn(
      rt.MakeStrand(),
      [&]() -> Task<void> { late.set_value(co_await r->ExchangeContext(Context(), Question("late.example.test."))); },
      boost::asio::detached);
  // The order matters: without this wait the Ask below could be the first to miss, and would then
  // be held on the very thread that has to call Go.
  ASSERT_TRUE(cache->Missed());
  // While that caller is between its miss and the exchange, another asks, and its exchange
  // fills the cache and ends.
  auto first = Ask(r, Question("late.example.test."));
  cache->Go();
  auto lateGot = late.get_future();
  const bool ended = lateGot.wait_for(30s) == std::future_status::ready;
  rt.Stop();
  // The checks wait until the caller is released and the runtime stopped, because a failed ASSERT
  // leaves the test at once while the coroutine refers to its locals.
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(ended);
  auto got = lateGot.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(msgToIP(*got).at(0).to_string(), "10.1.2.3");
  EXPECT_LE(got->answer.at(0).ttl, 60u);
  // One query for two callers: the held one took the stored answer in spite of its miss and
  // started no exchange.
  EXPECT_EQ(server.Queries("late.example.test"), 1);
}

TEST_F(ResolverTest, FallbackAndItsFilters) {
  // Both servers know the same names but answer differently, so the address or text shows whose
  // reply was used. Only the fallback has an address for nx.test.
  testing::Dnsmasq main(
      {"--address=/example.test/10.1.2.3", "--address=/nx.test/", "--txt-record=txt.example.test,main"});
  testing::Dnsmasq fallback(
      {"--address=/example.test/10.9.9.9", "--address=/nx.test/10.9.9.8", "--txt-record=txt.example.test,fallback"});
  ASSERT_TRUE(main.Running() && fallback.Running());
  // Gives "none" both for a failed exchange and for a reply without addresses.
  auto first = [](const Result<Msg>& m) {
    return m && !msgToIP(*m).empty() ? msgToIP(*m)[0].to_string() : std::string("none");
  };
  {
    auto r = NewResolver(Config{.Main = {Udp(main)}, .Fallback = {Udp(fallback)}})->Main;
    EXPECT_EQ(first(Ask(r, Question("a.example.test."))), "10.1.2.3");
    EXPECT_EQ(first(Ask(r, Question("nx.test."))), "10.9.9.8");  // no address in the main answer
    // Both servers hold this TXT record. The count of zero shows that the fallback was not even
    // asked, rather than asked and ignored.
    auto txt = Ask(r, Question("txt.example.test.", message::type::TXT));
    ASSERT_TRUE(txt);
    EXPECT_EQ(std::get<message::TXTData>(txt->answer.at(0).data).texts.at(0), "main");
    EXPECT_EQ(fallback.Queries("txt.example.test"), 0);
  }
  {
    Config c{.Main = {Udp(main)}, .Fallback = {Udp(fallback)}};
    c.FallbackIPFilter = {std::make_shared<IpIs>("10.1.2.3")};
    // This filter works on the name, before any answer exists: a match goes straight to the
    // fallback and main sees no query. The name is written without the final dot that the question
    // has.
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
  // NameIs compares whole strings, so these names also show that matchers get the host without its
  // final dot.
  c.NameServerPolicy = {Policy{.Matcher = std::make_shared<NameIs>("p.example.test"), .NameServers = {Udp(other)}},
                        Policy{.Matcher = std::make_shared<NameIs>("q.example.test"),
                               .NameServers = {NameServer{.Net = "rcode", .Addr = "server_failure"}}}};
  auto rs = NewResolver(c);
  auto p = Ask(rs->Main, Question("p.example.test."));
  ASSERT_TRUE(p);
  EXPECT_EQ(msgToIP(*p).at(0).to_string(), "10.7.7.7");
  auto q = Ask(rs->Main, Question("q.example.test."));
  // The rcode upstream produces a reply and not an error: the exchange succeeds and the failure is
  // found in the message's code.
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Rcode(), message::rcode::ServerFailure);
  // DirectFollowPolicy makes the direct resolver use the main one's policy list itself, not an
  // equal list of its own.
  EXPECT_EQ(rs->DirectResolver->policies(), rs->Main->policies());
  // Equal entries across the lists share one client.
  EXPECT_EQ(rs->DirectResolver->mainClients().at(0), rs->Main->mainClients().at(0));
}

TEST_F(ResolverTest, PatternPoliciesFormOneTrieUntilAMatcher) {
  testing::Dnsmasq a({"--address=/example.test/10.0.0.1"});
  testing::Dnsmasq b({"--address=/example.test/10.0.0.2"});
  testing::Dnsmasq main({"--address=/example.test/10.0.0.9"});
  ASSERT_TRUE(a.Running() && b.Running() && main.Running());
  auto answer = [](const ResolverPtr& r, const std::string& name) {
    auto m = Ask(r, Question(name));
    return m && !msgToIP(*m).empty() ? msgToIP(*m)[0].to_string() : std::string("none");
  };
  {
    Config c{.Main = {Udp(main)}};
    // The last pattern has an empty label and is not valid. It must not keep the two entries
    // before it from working.
    c.NameServerPolicy = {Policy{.Domain = "+.example.test", .NameServers = {Udp(a)}},
                          Policy{.Domain = "www.example.test", .NameServers = {Udp(b)}},
                          Policy{.Domain = "bad..pattern", .NameServers = {Udp(b)}}};
    auto r = NewResolver(c)->Main;
    EXPECT_EQ(answer(r, "www.example.test."), "10.0.0.2");  // the most specific entry
    // The "+." prefix covers the domain itself as well as names at any depth below it.
    EXPECT_EQ(answer(r, "example.test."), "10.0.0.1");
    EXPECT_EQ(answer(r, "x.y.example.test."), "10.0.0.1");
    EXPECT_EQ(answer(r, "other.test."), "none");  // main has no answer for it
  }
  {
    Config c{.Main = {Udp(main)}};
    // A matcher between two patterns splits them into separate tries, and the runs are searched in
    // the order of the list.
    c.NameServerPolicy = {Policy{.Domain = "+.example.test", .NameServers = {Udp(a)}},
                          Policy{.Matcher = std::make_shared<NameIs>("nothing.test"), .NameServers = {Udp(main)}},
                          Policy{.Domain = "www.example.test", .NameServers = {Udp(b)}}};
    auto r = NewResolver(c)->Main;
    // Three entries: a trie, the matcher and a second trie.
    EXPECT_EQ(r->policies()->size(), 3u);
    EXPECT_EQ(answer(r, "www.example.test."), "10.0.0.1");  // the earlier run wins
  }
}

TEST_F(ResolverTest, Lookups) {
  testing::Dnsmasq server({"--address=/dual.test/10.1.2.3", "--address=/dual.test/fd00::3"});
  ASSERT_TRUE(server.Running());
  auto r = NewResolver(Config{.Main = {Udp(server)}})->Main;
  auto run = [&](auto fn) { return zelk::testing::RunTask(fn); };
  auto both = run([&] { return r->LookupIP(Context(), "dual.test"); });
  ASSERT_TRUE(both) << both.error().Message();
  // IPv4 addresses come first, whichever reply arrived first.
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].to_string(), "10.1.2.3");
  EXPECT_EQ((*both)[1].to_string(), "fd00::3");
  // An address given as the host is not looked up, and one of the wrong family is an error, not an
  // empty list.
  auto v6 = run([&] { return r->LookupIPv6(Context(), "1.2.3.4"); });
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "ip version error");
  // An IPv4 address in its IPv6-mapped form counts as IPv4 and comes back in the plain form.
  auto mapped = run([&] { return r->LookupIPv4(Context(), "::ffff:1.2.3.4"); });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->at(0).to_string(), "1.2.3.4");
  auto none = run([&] { return r->LookupIPv4(Context(), "nothing.test"); });
  EXPECT_FALSE(none);
  // A message without a question has to be turned down with an error before anything reads its
  // first question.
  auto empty = run([&] { return r->ExchangeContext(Context(), Msg{}); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "should have one question at least");
}

}  // namespace
}  // namespace zelk::dns
