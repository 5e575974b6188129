/*
 * Exercises the behaviour that groups share, using selector and fallback groups over fake
 * providers: which members survive the filters, how long a member list is cached, how URLTest
 * gathers delays, and when failed dials start a provider health check. The fakes count reads,
 * touches and health checks, and the tests assert on those counters. Asynchronous calls go through
 * RunTask, with short sleeps that give background tasks time to run. The failure tests share the
 * Counting struct, whose group keeps its failure count from one RunTask to the next.
 */
#include "kernel/adapter/outboundgroup/groupbase.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "kernel/adapter/outboundgroup/fallback.h"
#include "kernel/adapter/outboundgroup/selector.h"
#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::adapter::outboundgroup {
namespace {

using namespace testing;
using api::AdapterType;
using api::provider::VehicleType;

// Copies the pointers one by one through the range constructor, because a vector of fake pointers
// does not convert to a vector of interface pointers.
std::vector<ProxyProviderPtr> Providers(std::vector<FakeProviderPtr> ps) { return {ps.begin(), ps.end()}; }

// One row of the filter table. An empty string leaves that option at no effect, and want is
// compared in order, with repeats.
struct MemberCase {
  const char* name;
  std::string filter;
  std::string excludeFilter;
  std::string excludeType;
  std::vector<std::string> want;
};

TEST(GroupBaseTest, MembersFollowFiltersAndExclusions) {
  // own: the group's own proxies; a, b: two subscriptions.
  auto own = Provider({Member("own-JP"), Member("own-X")}, VehicleType::Compatible, "G");
  // dup-JP sits in both subscriptions, so the rows show when a repeated name is kept and when it
  // is dropped.
  auto a = Provider({Member("a-US1"), Member("a-JP1"), Member("a-HK1", AdapterType::Vmess), Member("dup-JP")});
  // Shadowsocks and ShadowsocksR differ by one trailing letter, which shows that exclude-type
  // compares whole type names and not prefixes.
  auto b = Provider(
      {Member("b-JP2", AdapterType::Shadowsocks), Member("b-US2", AdapterType::ShadowsocksR), Member("dup-JP")});
  // Traced for "JP`US": the backtick splits it in two patterns. JP gathers own-JP, a-JP1, dup-JP
  // and b-JP2 across the providers, the second dup-JP being dropped; US then adds a-US1 and b-US2.
  // own-X matches neither pattern but still comes last, since the include filter orders the
  // group's own proxies without removing them. The exclusions do remove them, as the
  // exclude-filter row shows.
  const std::vector<MemberCase> cases = {
      {"no filter keeps every proxy in provider order, repeats too",
       "",
       "",
       "",
       {"own-JP", "own-X", "a-US1", "a-JP1", "a-HK1", "dup-JP", "b-JP2", "b-US2", "dup-JP"}},
      {"two patterns over two providers: pattern first, one per name, own rest last",
       "JP`US",
       "",
       "",
       {"own-JP", "a-JP1", "dup-JP", "b-JP2", "a-US1", "b-US2", "own-X"}},
      {"a trailing backtick is a pattern matching every name",
       "HK`",
       "",
       "",
       {"a-HK1", "own-JP", "own-X", "a-US1", "a-JP1", "dup-JP", "b-JP2", "b-US2"}},
      {"exclude-filter applies to the own proxies as well", "", "JP", "", {"own-X", "a-US1", "a-HK1", "b-US2"}},
      {"exclude-type ignores case and keeps ShadowsocksR",
       "",
       "",
       "vmess|SHADOWSOCKS",
       {"own-JP", "own-X", "a-US1", "a-JP1", "dup-JP", "b-US2", "dup-JP"}},
      {"exclude-type folds the Kelvin sign (the fakes are Socks5 by default)",
       "",
       "",
       "SOC\u212AS5|none",
       {"a-HK1", "b-JP2", "b-US2"}},
      {"look-ahead and inline case flag", "(?i)^a-(?!us)", "", "", {"own-JP", "own-X", "a-JP1", "a-HK1"}},
  };
  for (const auto& c : cases) {
    auto opt = Common();
    opt.Filter = c.filter;
    opt.ExcludeFilter = c.excludeFilter;
    opt.ExcludeType = c.excludeType;
    // Each row gets a new group, so no list cached under other options can answer for it; the
    // three providers are shared by the rows.
    auto g = NewSelector("", Member("COMPATIBLE", AdapterType::Compatible), Providers({own, a, b}), opt);
    ASSERT_TRUE(g) << c.name << ": " << g.error().Message();
    EXPECT_EQ(Names((*g)->GetProxies(false)), c.want) << c.name;
  }
}

// The filter HK matches neither US1 nor US2, so the list holds just the fallback member handed to
// NewSelector.
TEST(GroupBaseTest, NothingLeftGivesTheEmptyFallbackUncached) {
  auto sub = Provider({Member("US1"), Member("US2")});
  auto opt = Common();
  opt.Filter = "HK";
  auto g = NewSelector("", Member("COMPATIBLE", AdapterType::Compatible), Providers({sub}), opt);
  ASSERT_TRUE(g);
  EXPECT_EQ(Names((*g)->GetProxies(false)), std::vector<std::string>{"COMPATIBLE"});
  // Taken after the first GetProxies, so the next call has to add exactly one read; a stored
  // fallback list would add none.
  const int reads = sub->Reads();
  (void)(*g)->GetProxies(false);
  EXPECT_EQ(sub->Reads(), reads + 1) << "an empty result is computed again";
  auto json = nlohmann::json::parse(*(*g)->MarshalJSON());
  EXPECT_EQ(json["all"], nlohmann::json::array({"COMPATIBLE"}));
}

// Reading with touch set marks the provider as used, and reading without it does not, so two reads
// leave one touch. Replace then has to make the stored list out of date.
TEST(GroupBaseTest, CacheLastsUntilAProviderChanges) {
  auto sub = Provider({Member("A"), Member("B")});
  auto g = NewSelector("", Member("COMPATIBLE"), Providers({sub}), Common());
  ASSERT_TRUE(g);
  auto first = (*g)->GetProxies(true);
  // Compares the returned handles and not the names, so an equal list that was built again would
  // fail here.
  EXPECT_EQ(first, (*g)->GetProxies(false)) << "the same stored list";
  EXPECT_EQ(sub->Touches(), 1);
  sub->Replace({Member("C")});
  EXPECT_EQ(Names((*g)->GetProxies(false)), std::vector<std::string>{"C"});
  // The first handle still shows A and B, so a refresh has to build a new list and must not edit
  // the one callers may hold.
  EXPECT_EQ(Names(first), (std::vector<std::string>{"A", "B"})) << "old lists stay as they were";
}

TEST(GroupBaseTest, BadPatternFailsNamingThePiece) {
  // Pointers to members let the same check run on both options, each time starting from unchanged
  // common options.
  for (auto field : {&GroupCommonOption::Filter, &GroupCommonOption::ExcludeFilter}) {
    auto opt = Common();
    // The first piece compiles and the second does not, so the message has to name the failing
    // piece. No provider is passed, which shows that patterns are compiled when the group is built
    // and not when members are first read.
    opt.*field = "ok`(unclosed";
    auto g = NewSelector("", Member("COMPATIBLE"), {}, opt);
    ASSERT_FALSE(g);
    EXPECT_NE(g.error().Message().find("(unclosed"), std::string::npos) << g.error().Message();
    EXPECT_NE(g.error().Message().find("missing closing parenthesis"), std::string::npos) << g.error().Message();
  }
}

TEST(GroupBaseTest, URLTestRunsEveryMemberAtOnce) {
  constexpr int kMembers = 6;
  std::vector<FakeProxyPtr> members;
  // Shared by the six test functions, so each can see how many of the others have begun.
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kMembers; ++i) {
    auto m = Member("m" + std::to_string(i));
    // Each test waits until all have started: a sequential run would time out.
    m->SetTest([started, i](Context, std::string) -> netio::Task<Result<uint16_t>> {
      ++*started;
      // Waits at most 400 times 5 ms, about two seconds. If members ran one after another, the
      // first would use up that time with the counter at 1 and then fail as not parallel.
      for (int n = 0; n < 400 && *started < kMembers; ++n) co_await Sleep(5ms);
      if (*started < kMembers) co_return Fail(Error("not parallel"));
      // Fails after the wait, so m0 counts as started and is then missing from the result: five
      // delays remain, and m5 reports 100 + 5 = 105.
      if (i == 0) co_return Fail(Error("dead"));
      co_return static_cast<uint16_t>(100 + i);
    });
    members.push_back(m);
  }
  auto g = NewSelector("", Member("COMPATIBLE"), Providers({Provider(members)}), Common());
  ASSERT_TRUE(g);
  auto delays = zelk::testing::RunTask([&] { return (*g)->URLTest({}, "http://x/", {}); });
  ASSERT_TRUE(delays) << delays.error().Message();
  EXPECT_EQ(delays->size(), size_t{kMembers - 1});
  EXPECT_FALSE(delays->contains("m0"));
  EXPECT_EQ(delays->at("m5"), 105);
}

// With its one member failing, URLTest has to return an error and not an empty map.
TEST(GroupBaseTest, URLTestWithNoAnswerFails) {
  auto dead = Member("dead");
  dead->SetAlive(false);
  auto g = NewSelector("", Member("COMPATIBLE"), Providers({Provider({dead})}), Common());
  ASSERT_TRUE(g);
  auto delays = zelk::testing::RunTask([&] { return (*g)->URLTest({}, "http://x/", {}); });
  ASSERT_FALSE(delays);
  EXPECT_EQ(delays.error().Message(), "get delay: all proxies timeout");
}

// A fallback group over one failing member, with a short failure window.
struct Counting {
  // The default error text is a timeout, which is counted towards the limit of three; a refused
  // connection takes another path. The window is in milliseconds and is passed as TestTimeout,
  // which bounds how long failures add up.
  explicit Counting(AdapterType type = AdapterType::Socks5, int window = 2000) {
    member = Member("m", type);
    member->SetDialError("dial tcp 1.2.3.4:1: i/o timeout");
    provider = Provider({member});
    auto opt = Common();
    opt.MaxFailedTimes = 3;
    opt.TestTimeout = window;
    group = *NewFallback(Member("COMPATIBLE"), Providers({provider}), opt);
  }
  // Dials one after another and expects each to fail. The gap spaces the failures, so a gap longer
  // than the window keeps them from adding up.
  netio::Task<void> Dial(int times, Duration gap = 0ms) {
    for (int i = 0; i < times; ++i) {
      auto c = co_await group->DialContext({}, std::make_shared<api::Metadata>());
      EXPECT_FALSE(c);
      co_await Sleep(gap + 2ms);  // lets the counting task run
    }
  }
  FakeProxyPtr member;
  FakeProviderPtr provider;
  std::shared_ptr<Fallback> group;
};

// Two failures stay below the limit of three, and the third starts the check. The two that follow
// bring the new count to two, so a second check here would mean that the count was not cleared.
TEST(GroupBaseTest, RepeatedFailuresStartOneHealthCheck) {
  Counting t;
  zelk::testing::RunTask([&] { return t.Dial(2); });
  EXPECT_EQ(t.provider->HealthChecks(), 0);
  zelk::testing::RunTask([&] { return t.Dial(1); });
  EXPECT_EQ(t.provider->HealthChecks(), 1) << "the third failure in the window";
  zelk::testing::RunTask([&] { return t.Dial(2); });
  EXPECT_EQ(t.provider->HealthChecks(), 1) << "the check reset the count";
}

// Each dial is followed by about 62 ms of sleep against a window of 40 ms, so the next failure
// comes too late to join the last. Four failures in all exceed the limit of three and still start
// nothing.
TEST(GroupBaseTest, FailureAfterTheWindowStartsNothing) {
  Counting t(AdapterType::Socks5, 40);
  zelk::testing::RunTask([&] { return t.Dial(2, 60ms); });
  zelk::testing::RunTask([&] { return t.Dial(2, 60ms); });
  EXPECT_EQ(t.provider->HealthChecks(), 0);
}

// A refused connection skips the count: one dial is enough although the limit is three.
TEST(GroupBaseTest, ConnectionRefusedChecksAtOnce) {
  Counting t;
  t.member->SetDialError("dial tcp 127.0.0.1:1: connect: connection refused");
  zelk::testing::RunTask([&] { return t.Dial(1); });
  EXPECT_EQ(t.provider->HealthChecks(), 1);
}

// The error text used here would start a check on the first dial for an ordinary member, as the
// test above shows. Zero checks after four dials therefore means that the member's type is looked
// at before the error.
TEST(GroupBaseTest, BuiltInsAndNoSupportAreNotCounted) {
  for (auto type : {AdapterType::Direct, AdapterType::Reject, AdapterType::RejectDrop, AdapterType::Compatible,
                    AdapterType::Pass}) {
    Counting t(type);
    t.member->SetDialError("dial tcp 127.0.0.1:1: connect: connection refused");
    zelk::testing::RunTask([&] { return t.Dial(4); });
    EXPECT_EQ(t.provider->HealthChecks(), 0) << api::String(type);
  }
  Counting t;
  // The member is now an ordinary Socks5 one, and the text again says refused, but the wrapped
  // not-supported error wins.
  t.member->SetDialFailure(Errorf("connection refused: {}", NotSupportedError()));
  zelk::testing::RunTask([&] { return t.Dial(4); });
  EXPECT_EQ(t.provider->HealthChecks(), 0);
  // The error is recognised through its wrapping, while similar words in an unrelated error are
  // not enough.
  EXPECT_TRUE(IsNotSupported(Errorf("dial: {}", NotSupportedError())));
  EXPECT_FALSE(IsNotSupported(Error("no supporter")));
}

// Here the dial succeeds and the failure shows up at the first write. Two failures, one good write
// and two more failures give no check, because the good write set the count back to zero; the last
// write is then the third failure since that reset.
TEST(GroupBaseTest, FirstWriteCountsAndAGoodOneEndsTheWindow) {
  Counting t;
  t.member->SetDialError(std::nullopt);
  t.member->SetHandshake("handshake failed: EOF");
  auto writeOnce = [&]() -> netio::Task<void> {
    auto c = co_await t.group->DialContext({}, std::make_shared<api::Metadata>());
    // The ordinary ASSERT macros use a plain return, which a coroutine does not allow.
    CO_ASSERT_TRUE(c);
    // The chain starts with the member, and the group adds its own name after it.
    EXPECT_EQ((*c)->Chains(), (api::Chain{"m", "G"}));
    const char payload[] = "GET";
    (void)co_await (*c)->Write(std::as_bytes(std::span(payload)));
    co_await Sleep(2ms);
  };
  zelk::testing::RunTask(writeOnce);
  zelk::testing::RunTask(writeOnce);
  t.member->SetHandshake(std::nullopt);
  zelk::testing::RunTask(writeOnce);  // resets the count
  t.member->SetHandshake("handshake failed: EOF");
  zelk::testing::RunTask(writeOnce);
  zelk::testing::RunTask(writeOnce);
  EXPECT_EQ(t.provider->HealthChecks(), 0);
  zelk::testing::RunTask(writeOnce);
  EXPECT_EQ(t.provider->HealthChecks(), 1);
}

// A second call has to notice the running check and return, without waiting for it or starting
// another.
TEST(GroupBaseTest, HealthCheckWhileOneRunsReturnsAtOnce) {
  auto sub = Provider({Member("A")});
  sub->OnHealthCheck([]() -> netio::Task<void> { co_await Sleep(50ms); });
  auto g = *NewFallback(Member("COMPATIBLE"), Providers({sub}), Common());
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Spawned on the same executor and not awaited, so it needs the sleep below to begin and reach
    // its 50 ms wait before the second call.
    boost::asio::co_spawn(ex, g->healthCheck(), boost::asio::detached);
    co_await Sleep(5ms);
    co_await g->healthCheck();  // returns without a second check
    EXPECT_EQ(sub->HealthChecks(), 1);
  });
  EXPECT_EQ(sub->HealthChecks(), 1);
}

}  // namespace
}  // namespace zelk::adapter::outboundgroup
