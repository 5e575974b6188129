/*
 * Checks the selector against one fake provider whose members the tests rename, replace or make
 * fail. Selections are made at construction, through Set or through ForceSet, and observed through
 * Now, Unwrap, dials and JSON. The provider's counters show what the group did to it on the way.
 */
#include "kernel/adapter/outboundgroup/selector.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/api/check_url.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::adapter::outboundgroup {
namespace {

using namespace testing;
using zelk::testing::RunTask;

struct SelectorFixture : ::testing::Test {
  std::shared_ptr<Selector> Make(std::string selected, GroupCommonOption opt = Common()) {
    return *NewSelector(std::move(selected), Member("COMPATIBLE"), {sub}, opt);
  }
  // Two distinct objects are named A, so a test can tell which one a lookup by name returns. They
  // are declared before sub because its initialiser uses them.
  FakeProxyPtr a = Member("A"), b = Member("B"), a2 = Member("A");
  FakeProviderPtr sub = Provider({a, b, a2});
};

TEST_F(SelectorFixture, SelectionOrFirstMemberServes) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"", "A"}, {"B", "B"}, {"nobody", "A"}, {"A", "A"}};
  for (const auto& [selected, want] : cases) {
    auto g = Make(selected);
    EXPECT_EQ(g->Now(), want) << selected;
    EXPECT_EQ(g->Unwrap(NoMetadata(), false)->Name(), want);
  }
  auto g = Make("A");
  // Compares pointers, since the names of a and a2 are equal.
  EXPECT_EQ(g->Unwrap(NoMetadata(), false), a) << "of two members named A the first";
}

TEST_F(SelectorFixture, SetChecksMembershipForceSetDoesNot) {
  auto opt = Common();
  // B stays in the provider but is filtered out of the group, so Set must look at the group's
  // members and not at the provider's.
  opt.ExcludeFilter = "^B$";
  auto g = Make("", opt);
  auto r = RunTask([&] { return g->Set("B"); });
  ASSERT_FALSE(r) << "B is excluded";
  EXPECT_EQ(r.error().Message(), "proxy not exist");
  EXPECT_EQ(g->Now(), "A");

  g = Make("");
  EXPECT_TRUE(RunTask([&] { return g->Set("B"); }));
  EXPECT_EQ(g->Now(), "B");
  g->ForceSet("C");
  EXPECT_EQ(g->Now(), "A") << "the first member serves until a C exists";
  // The forced name was kept while it matched nobody, so it takes effect once C appears.
  sub->Replace({a, b, Member("C")});
  EXPECT_EQ(g->Now(), "C");
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A");
}

TEST_F(SelectorFixture, DialGoesThroughTheSelectionWithoutCounting) {
  b->SetDialError("dial tcp 127.0.0.1:1: connect: connection refused");
  auto g = Make("A");
  auto conn = RunTask([&] { return g->DialContext({}, std::make_shared<api::Metadata>()); });
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->Chains(), (api::Chain{"A", "G"}));
  // One dial touches the provider once.
  EXPECT_EQ(sub->Touches(), 1);
  auto pc = RunTask([&] { return g->ListenPacketContext({}, std::make_shared<api::Metadata>()); });
  ASSERT_TRUE(pc);
  EXPECT_EQ((*pc)->Chains(), (api::Chain{"A", "G"}));
  ASSERT_TRUE(RunTask([&] { return g->Set("B"); }));
  auto failed = RunTask([&] { return g->DialContext({}, std::make_shared<api::Metadata>()); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "dial tcp 127.0.0.1:1: connect: connection refused");
  // A failed dial through B has not triggered a health check.
  EXPECT_EQ(sub->HealthChecks(), 0);
}

TEST_F(SelectorFixture, UDPFollowsTheMemberUnlessDisabled) {
  auto g = Make("B");
  b->SetUDP(false);
  EXPECT_FALSE(g->SupportUDP());
  b->SetUDP(true);
  EXPECT_TRUE(g->SupportUDP());
  auto opt = Common();
  opt.DisableUDP = true;
  // B supports UDP at this point, so the false comes from the group's own option.
  EXPECT_FALSE(Make("B", opt)->SupportUDP());
  b->SetL3(true);
  EXPECT_TRUE(g->IsL3Protocol(NoMetadata()));
}

TEST_F(SelectorFixture, JSON) {
  auto opt = Common();
  opt.Hidden = true;
  opt.Icon = "https://icons.test/a.png";
  auto g = Make("B", opt);
  auto j = nlohmann::json::parse(*g->MarshalJSON());
  // `all` keeps both members named A.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"type":"Selector","now":"B","all":["A","B","A"],
      "testUrl":"http://test.invalid/204","hidden":true,"icon":"https://icons.test/a.png",
      "emptyFallback":"COMPATIBLE"})"));
  // A URL equal to the default is reported as empty.
  opt.URL = api::DefaultCheckURL.Load();
  j = nlohmann::json::parse(*Make("", opt)->MarshalJSON());
  EXPECT_EQ(j["testUrl"], "");
}

}  // namespace
}  // namespace zelk::adapter::outboundgroup
