/*
 * Checks the fallback group's picks, pinning, failure counting and JSON against fake members and a
 * fake provider. Each test starts from a new group over A, B and C, then sets liveness or a pin
 * and looks at Now, the JSON or the counters. Reads such as Now and MarshalJSON can themselves
 * clear a dead pin, so the order of the expectations matters.
 */
#include "kernel/adapter/outboundgroup/fallback.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::adapter::outboundgroup {
namespace {

using namespace testing;
using zelk::testing::RunTask;

struct FallbackFixture : ::testing::Test {
  void SetUp() override {
    // The order given here decides the expected answers: A is the front member, returned when
    // nobody is alive.
    sub->Replace({a, b, c});
    group = *NewFallback(Member("COMPATIBLE"), {sub}, Common());
  }
  void Alive(bool ia, bool ib, bool ic) {
    a->SetAlive(ia);
    b->SetAlive(ib);
    c->SetAlive(ic);
  }
  FakeProxyPtr a = Member("A"), b = Member("B"), c = Member("C");
  FakeProviderPtr sub = Provider({});
  std::shared_ptr<Fallback> group;
};

TEST_F(FallbackFixture, FirstLiveMemberOrAnyLivePin) {
  struct Case {
    bool a, b, c;
    std::string pin;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, true, true, "", "B"},         {true, true, true, "C", "C"},      {false, false, false, "", "A"},
      {false, false, false, "nobody", "A"}, {true, true, true, "nobody", "A"},
  };
  for (const auto& t : cases) {
    Alive(t.a, t.b, t.c);
    // Overwrites the pin of the row before, and "" clears it; this matters because "nobody"
    // matches no member and so is not dropped by a pick.
    group->ForceSet(t.pin);
    EXPECT_EQ(group->Now(), t.want) << t.pin;
  }
}

TEST_F(FallbackFixture, DeadPinIsDroppedByThePick) {
  group->ForceSet("B");
  Alive(true, false, true);
  EXPECT_EQ(group->Now(), "C") << "the first live member after the pin";
  EXPECT_EQ(nlohmann::json::parse(*group->MarshalJSON())["fixed"], "");
  // With the pin gone the walk starts from the front again, so A wins although the pick before
  // gave C.
  EXPECT_EQ(group->Now(), "A");
  b->SetAlive(true);
  EXPECT_EQ(group->Now(), "A") << "the pin does not come back";

  group->ForceSet("B");
  Alive(true, false, false);
  EXPECT_EQ(group->Now(), "A") << "no live member after B: the first member";
  EXPECT_EQ(nlohmann::json::parse(*group->MarshalJSON())["fixed"], "");
}

TEST_F(FallbackFixture, SetTestsADeadMemberAndKeepsThePin) {
  auto r = RunTask([&] { return group->Set("D"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "proxy not exist");

  Alive(true, false, true);
  // The test brings B back, so the next pick keeps the pin.
  b->SetTest([this](Context, std::string) -> netio::Task<Result<uint16_t>> {
    b->SetAlive(true);
    co_return uint16_t{80};
  });
  ASSERT_TRUE(RunTask([&] { return group->Set("B"); }));
  EXPECT_EQ(b->Tests(), 1);
  EXPECT_EQ(group->Now(), "B");

  // A live member is not tested.
  ASSERT_TRUE(RunTask([&] { return group->Set("C"); }));
  EXPECT_EQ(c->Tests(), 0);
}

TEST_F(FallbackFixture, SetBoundsTheTestByFiveSecondsAndIgnoresItsFailure) {
  b->SetAlive(false);
  std::optional<Duration> bound;
  b->SetTest([&](Context ctx, std::string) -> netio::Task<Result<uint16_t>> {
    // Measured once the test has begun, so slightly under 5 s is left; hence a range and not an
    // exact value.
    if (auto d = ctx.Deadline()) bound = *d - Clock::now();
    co_return Fail(Error("context deadline exceeded"));
  });
  EXPECT_TRUE(RunTask([&] { return group->Set("B"); }));
  ASSERT_TRUE(bound);
  EXPECT_GT(*bound, 4s);
  EXPECT_LE(*bound, 5s);
  // The JSON writer's own pick drops B and goes on to C; the pick after it has no pin and gives A.
  EXPECT_EQ(nlohmann::json::parse(*group->MarshalJSON())["now"], "C") << "the dead pin goes";
  EXPECT_EQ(group->Now(), "A");
}

TEST_F(FallbackFixture, DialCountsAndUDPIsNot) {
  Alive(false, false, false);
  // All members are dead, so the dial goes to A, and a refused connection starts the health check
  // at the first failure without waiting for the count.
  a->SetDialError("dial tcp 127.0.0.1:1: connect: connection refused");
  auto conn = RunTask([&] { return group->DialContext({}, std::make_shared<api::Metadata>()); });
  EXPECT_FALSE(conn);
  EXPECT_EQ(sub->HealthChecks(), 1);
  auto pc = RunTask([&] { return group->ListenPacketContext({}, std::make_shared<api::Metadata>()); });
  EXPECT_FALSE(pc);
  EXPECT_EQ(sub->HealthChecks(), 1);
  a->SetDialError(std::nullopt);
  b->SetAlive(true);
  conn = RunTask([&] { return group->DialContext({}, std::make_shared<api::Metadata>()); });
  ASSERT_TRUE(conn);
  // The member enters the chain first and the group is appended after it.
  EXPECT_EQ((*conn)->Chains(), (api::Chain{"B", "G"}));
}

TEST_F(FallbackFixture, JSONAndUDP) {
  group->ForceSet("nobody");
  auto j = nlohmann::json::parse(*group->MarshalJSON());
  EXPECT_EQ(j, nlohmann::json::parse(R"({"type":"Fallback","now":"A","all":["A","B","C"],
      "testUrl":"http://test.invalid/204","expectedStatus":"*","fixed":"nobody",
      "hidden":false,"icon":"","emptyFallback":"COMPATIBLE"})"));
  auto opt = Common();
  // The group's flag answers before any member is asked.
  opt.DisableUDP = true;
  EXPECT_FALSE((*NewFallback(Member("COMPATIBLE"), {sub}, opt))->SupportUDP());
  EXPECT_TRUE(group->SupportUDP());
}

}  // namespace
}  // namespace zelk::adapter::outboundgroup
