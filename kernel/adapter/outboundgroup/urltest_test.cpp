/*
 * Checks how the group chooses, keeps and drops a member, using fake members whose delay, liveness
 * and dial errors are set by hand. The fixture builds a group over one fake provider and keeps
 * that provider, so tests can count touches and health checks. Because a choice is kept for 10
 * seconds, a test that changes a delay has to force a new decision before it can see the effect.
 */
#include "kernel/adapter/outboundgroup/urltest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::adapter::outboundgroup {
namespace {

using namespace testing;
using zelk::testing::RunTask;

struct URLTestFixture : ::testing::Test {
  std::shared_ptr<URLTestGroup> Make(std::vector<FakeProxyPtr> members, uint16_t tolerance) {
    sub = Provider(std::move(members));
    return *NewURLTest(tolerance, Member("COMPATIBLE"), {sub}, Common());
  }
  // Forgets the kept choice, so the next pick decides again.
  static std::string Pick(const std::shared_ptr<URLTestGroup>& g) {
    // The previous node survives this reset, which is what lets the tolerance tests compare an old
    // choice with a new candidate.
    g->ForceSet("");
    return g->Now();
  }
  FakeProviderPtr sub;
};

FakeProxyPtr Timed(std::string name, uint16_t delay, bool alive = true) {
  auto m = Member(std::move(name));
  m->SetDelay(delay);
  m->SetAlive(alive);
  return m;
}

TEST_F(URLTestFixture, ToleranceKeepsTheCurrentChoice) {
  // The dead X takes the first place, so A and B both lie in the part of the list that is walked
  // and the tolerance applies to them.
  auto x = Timed("X", 0, false), a = Timed("A", 200), b = Timed("B", 120);
  auto g = Make({x, a, b}, 50);
  EXPECT_EQ(Pick(g), "B");
  a->SetDelay(100);
  EXPECT_EQ(Pick(g), "B") << "120 is not above 100 + 50";
  a->SetDelay(60);
  EXPECT_EQ(Pick(g), "A") << "120 is above 60 + 50";

  // A new group has no previous choice, so its first pick is simply the lowest delay.
  g = Make({x, a, b}, 0);
  a->SetDelay(200);
  EXPECT_EQ(Pick(g), "B");
  a->SetDelay(120);
  EXPECT_EQ(Pick(g), "B") << "equal delays keep the choice";
  a->SetDelay(119);
  EXPECT_EQ(Pick(g), "A");
}

TEST_F(URLTestFixture, EarlierMemberWinsATieAndUntestedMeansFirst) {
  auto x = Timed("X", 0, false);
  // A lower delay must be strictly lower to replace the candidate, so B at 100 does not displace A
  // at 100.
  EXPECT_EQ(Pick(Make({x, Timed("A", 100), Timed("B", 100)}, 0)), "A");
  EXPECT_EQ(Pick(Make({Timed("A", 65535), Timed("B", 65535)}, 0)), "A");
}

TEST_F(URLTestFixture, ToleranceIsNotAppliedToAFirstMemberChoice) {
  auto a = Timed("A", 100), b = Timed("B", 200);
  auto g = Make({a, b}, 50);
  EXPECT_EQ(Pick(g), "A");
  // The limit is 90 + 50 = 140, and A at 100 would stay under it if A were not the first member.
  b->SetDelay(90);
  EXPECT_EQ(Pick(g), "B") << "the previous choice is the first member, which the walk skips";
}

TEST_F(URLTestFixture, SixteenBitSumWraps) {
  auto a = Timed("A", 100), b = Timed("B", 50);
  auto g = Make({a, b}, 10);
  EXPECT_EQ(Pick(g), "B");
  // The limit becomes 65545 - 65536 = 9, so B at 65535 is above it and the first member, A, takes
  // over.
  a->SetDelay(65535);
  b->SetDelay(65535);
  EXPECT_EQ(Pick(g), "A") << "65535 > (65535 + 10) mod 65536";
}

TEST_F(URLTestFixture, LivePinWinsDeadPinWaits) {
  auto a = Timed("A", 50), b = Timed("B", 300, false);
  auto g = Make({a, b}, 0);
  ASSERT_TRUE(RunTask([&] { return g->Set("B"); }));
  EXPECT_EQ(g->Now(), "A") << "the pinned member is dead";
  b->SetAlive(true);
  EXPECT_EQ(g->Now(), "A") << "the kept choice serves for 10 s";
  // Pinning again drops the kept choice; B now wins although its delay is 300 against 50.
  g->ForceSet("B");
  EXPECT_EQ(g->Now(), "B");
  auto r = RunTask([&] { return g->Set("nobody"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "proxy not exist");
  // The refused name left the earlier pin as it was.
  EXPECT_EQ(nlohmann::json::parse(*g->MarshalJSON())["fixed"], "B");
}

TEST_F(URLTestFixture, OneChoiceServesEveryCallerAndSharedPicksStillTouch) {
  auto a = Timed("A", 50), b = Timed("B", 100);
  auto g = Make({a, b}, 0);
  EXPECT_EQ(g->Unwrap(NoMetadata(), true)->Name(), "A");
  EXPECT_EQ(sub->Touches(), 1);
  // B would win a new decision, so the answer A below shows that the kept choice was used.
  b->SetDelay(10);
  EXPECT_EQ(g->Unwrap(NoMetadata(), true)->Name(), "A") << "the same choice within 10 s";
  EXPECT_EQ(sub->Touches(), 2);
}

TEST_F(URLTestFixture, FailuresRunTheHealthCheckAndDecideAgain) {
  auto a = Timed("A", 50), b = Timed("B", 100);
  auto g = Make({a, b}, 0);
  a->SetDialError("dial tcp 127.0.0.1:1: connect: connection refused");
  sub->OnHealthCheck([a]() -> netio::Task<void> {
    a->SetAlive(false);
    co_return;
  });
  // Fills the kept choice with A, so the later answer B proves that the health check dropped it.
  EXPECT_EQ(g->Now(), "A");
  auto conn = RunTask([&] { return g->DialContext({}, std::make_shared<api::Metadata>()); });
  EXPECT_FALSE(conn);
  EXPECT_EQ(sub->HealthChecks(), 1);
  EXPECT_EQ(g->Now(), "B") << "decided afresh after the check";

  a->SetAlive(true);
  b->SetDialError("dial tcp 127.0.0.1:1: connect: connection refused");
  // A is alive again and faster, so the pin is what sends the packet request to the failing B.
  g->ForceSet("B");
  auto pc = RunTask([&] { return g->ListenPacketContext({}, std::make_shared<api::Metadata>()); });
  EXPECT_FALSE(pc);
  EXPECT_EQ(sub->HealthChecks(), 2) << "UDP failures count too";
}

TEST_F(URLTestFixture, URLTestUsesTheGroupsOwnURL) {
  auto a = Timed("A", 50);
  auto g = Make({a}, 0);
  auto delays = RunTask([&] { return g->URLTest({}, "http://other.test/", {}); });
  ASSERT_TRUE(delays);
  // The address given by the caller must not reach the member.
  EXPECT_EQ(a->TestedURLs(), std::vector<std::string>{"http://test.invalid/204"});
}

TEST_F(URLTestFixture, JSON) {
  auto g = Make({Timed("A", 50), Timed("B", 10)}, 0);
  auto j = nlohmann::json::parse(*g->MarshalJSON());
  // Objects compare without regard to key order, but the order of names in the member array
  // counts.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"type":"URLTest","now":"B","all":["A","B"],
      "testUrl":"http://test.invalid/204","expectedStatus":"*","fixed":"",
      "hidden":false,"icon":"","emptyFallback":"COMPATIBLE"})"));
}

}  // namespace
}  // namespace zelk::adapter::outboundgroup
