/*
 * Checks the tunnel's settings and held state without sending any traffic: mode names, status
 * admission, the merged proxy map, snapshots, the sniffing switch, the UDP worker count and the
 * default instance. Tests that need proxies or rules work on the tunnel inside a Rig, the others
 * on a bare Tunnel. The caching, admission and sniffing tests reuse one tunnel from step to step,
 * so each expectation depends on the calls before it and the steps can't be reordered.
 */
#include "kernel/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "kernel/tunnel/test_doubles.h"

namespace zelk::tunnel {
namespace {

using namespace testing;

// Log lines go to the captures of the tests that check them, not to the test output.
class QuietLogs : public ::testing::Environment {
  void SetUp() override { log::SetLevel(log::LogLevel::Silent); }
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists for its
// initializer, which registers the environment before the tests run.
[[maybe_unused]] ::testing::Environment* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

TEST(TunnelMode, TextForms) {
  struct Case {
    std::string_view text;
    std::optional<TunnelMode> want;
  } cases[] = {
      {"GLOBAL", TunnelMode::Global}, {"Rule", TunnelMode::Rule}, {"direct", TunnelMode::Direct},
      {"global ", std::nullopt},      {"", std::nullopt},         {"script", std::nullopt},
  };
  for (const auto& c : cases) {
    TunnelMode m = TunnelMode::Direct;
    auto r = UnmarshalText(m, c.text);
    if (c.want) {
      EXPECT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(m, *c.want) << c.text;
    } else {
      // Stops the test on an unexpected success, because the next line reads an error that only a
      // failed result holds.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), "invalid mode");
      EXPECT_EQ(m, TunnelMode::Direct);  // unchanged
    }
  }
  EXPECT_EQ(String(TunnelMode::Global), "global");
  EXPECT_EQ(MarshalText(TunnelMode::Rule), "rule");
  EXPECT_EQ(String(static_cast<TunnelMode>(7)), "Unknown");
  EXPECT_EQ(MarshalText(static_cast<TunnelMode>(7)), "Unknown");
}

TEST(Tunnel, StartsSuspendedInRuleModeAndStrict) {
  Tunnel t;
  EXPECT_EQ(t.Status(), TunnelStatus::Suspend);
  EXPECT_EQ(t.Mode(), TunnelMode::Rule);
  EXPECT_EQ(t.FindProcessMode(), process::FindProcessStrict);
  EXPECT_TRUE(t.ProxyMapRef()->empty());
  EXPECT_TRUE(t.Rules()->empty());
  t.SetFindProcessMode(process::FindProcessOff);
  EXPECT_EQ(t.FindProcessMode(), process::FindProcessOff);
}

TEST(Tunnel, StatusAdmission) {
  Tunnel t;
  using api::Type;
  struct Case {
    void (Tunnel::*set)();
    bool inner, socks;
  } cases[] = {
      {&Tunnel::OnSuspend, false, false},
      {&Tunnel::OnInnerLoading, true, false},
      {&Tunnel::OnRunning, true, true},
  };
  // One tunnel passes through all three states, so each setter must also undo the former state's
  // admission. While inner loading, for example, Inner is accepted and Socks5 still refused.
  for (const auto& c : cases) {
    (t.*c.set)();
    EXPECT_EQ(t.isHandle(Type::Inner), c.inner) << String(t.Status());
    EXPECT_EQ(t.isHandle(Type::Socks5), c.socks) << String(t.Status());
  }
}

TEST(Tunnel, AllProxiesIsCachedUntilSomethingChanges) {
  Rig rig;
  auto hk = std::make_shared<FakeProxy>("HK");
  auto shadow = std::make_shared<FakeProxy>("DIRECT");  // a provider proxy named like a configured one
  auto a = std::make_shared<FakeProvider>("a", std::vector<api::ProxyPtr>{hk, shadow});
  ProxyMap configured;
  for (auto& [k, v] : rig.proxies) configured[k] = v;
  rig.tunnel->UpdateProxies(configured, {{"a", a}});

  auto first = rig.tunnel->AllProxies();
  // The two configured names plus HK make 3. The provider's DIRECT lands on a key that already
  // exists, so it replaces the entry in the merged map instead of adding a fourth.
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(first->at("HK"), hk);
  EXPECT_EQ(first->at("DIRECT"), shadow);
  EXPECT_EQ(rig.tunnel->ProxyMapRef()->at("DIRECT"), rig.proxies["DIRECT"]);  // unchanged
  EXPECT_EQ(rig.tunnel->AllProxies(), first);                                 // the same map object

  // The tunnel isn't told of this change: the next AllProxies call has to notice the new version
  // itself.
  a->version = 2;
  auto second = rig.tunnel->AllProxies();
  // Pointers are compared, so a rebuild shows even though the contents are the same.
  EXPECT_NE(second, first);
  EXPECT_EQ(rig.tunnel->AllProxies(), second);

  rig.tunnel->InvalidateAllProxies();
  auto third = rig.tunnel->AllProxies();
  EXPECT_NE(third, second);

  // A provider added, then removed, then the same maps stored again: each rebuilds.
  auto b = std::make_shared<FakeProvider>("b", std::vector<api::ProxyPtr>{});
  rig.tunnel->UpdateProxies(configured, {{"a", a}, {"b", b}});
  auto fourth = rig.tunnel->AllProxies();
  EXPECT_NE(fourth, third);
  rig.tunnel->UpdateProxies(configured, {{"a", a}});
  auto fifth = rig.tunnel->AllProxies();
  EXPECT_NE(fifth, fourth);
  // Provider b holds no proxies, so adding and removing it never changed the names, only forced
  // rebuilds.
  EXPECT_EQ(fifth->size(), 3u);
}

TEST(Tunnel, SnapshotsAreTheHeldMaps) {
  Rig rig;
  auto a = std::make_shared<FakeProvider>("a", std::vector<api::ProxyPtr>{});
  rig.tunnel->UpdateProxies({}, {{"a", a}});
  rig.tunnel->UpdateRules({MatchAll("DIRECT")}, {{"sub", {}}}, {});
  // Equal pointers from two calls show that reading a snapshot doesn't copy the map.
  EXPECT_EQ(rig.tunnel->ProvidersSnapshot(), rig.tunnel->ProvidersSnapshot());
  EXPECT_EQ(rig.tunnel->ProvidersSnapshot()->at("a"), a);
  EXPECT_EQ(rig.tunnel->Providers().size(), 1u);
  EXPECT_EQ(rig.tunnel->RuleProvidersSnapshot(), rig.tunnel->RuleProvidersSnapshot());
  EXPECT_EQ(rig.tunnel->Rules(), rig.tunnel->Rules());
  EXPECT_EQ(rig.tunnel->Rules()->size(), 1u);
  EXPECT_EQ(rig.tunnel->SubRuleLists()->count("sub"), 1u);
}

TEST(Tunnel, SniffingFollowsTheDispatcher) {
  Tunnel t;
  t.SetSniffing(true);  // no dispatcher
  EXPECT_FALSE(t.IsSniffing());

  auto off = std::make_shared<FakeSniffer>();
  off->enabled = false;
  t.UpdateSniffer(off);
  EXPECT_FALSE(t.IsSniffing());
  t.SetSniffing(true);  // dispatcher switched off
  EXPECT_FALSE(t.IsSniffing());

  auto on = std::make_shared<FakeSniffer>();
  t.UpdateSniffer(on);
  // No SetSniffing call came after the update: installing an enabled dispatcher is enough here.
  EXPECT_TRUE(t.IsSniffing());
  t.SetSniffing(false);
  EXPECT_FALSE(t.IsSniffing());
  // Switching off left the dispatcher installed, so sniffing can resume without another
  // UpdateSniffer.
  t.SetSniffing(true);
  EXPECT_TRUE(t.IsSniffing());

  t.UpdateSniffer(nullptr);
  EXPECT_FALSE(t.IsSniffing());
}

TEST(Tunnel, UDPWorkerCount) {
  // Small machines still get 4 workers; above that the count follows the parallelism, as 16 gives
  // 16. The UDP code makes one queue per worker and picks a datagram's queue by its key's hash
  // modulo this count, so it must not be zero.
  EXPECT_EQ(Tunnel::udpWorkerCount(1), 4u);
  EXPECT_EQ(Tunnel::udpWorkerCount(2), 4u);
  EXPECT_EQ(Tunnel::udpWorkerCount(16), 16u);
}

TEST(Tunnel, DefaultIsOneInstance) {
  EXPECT_EQ(Default(), Default());
  EXPECT_EQ(Default()->NatTable(), Default()->NatTable());
  EXPECT_EQ(Default()->Manager(), statistic::DefaultManager());
}

}  // namespace
}  // namespace zelk::tunnel
