/*
 * Checks the resolver's process-wide functions: lookups with IPv6 off, cache and connection
 * resets, the DNS blacklist, the pass-throughs without an enhancer and the sorting of addresses by
 * family. The tests work on global slots and sets, so what one test stores there must be taken out
 * again before another relies on the default. Small fakes stand in for the hosts table and the
 * resolvers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/resolver/blacklist.h"
#include "kernel/component/resolver/enhancer.h"
#include "kernel/component/resolver/resolver.h"

namespace zelk::resolver {
namespace {

using boost::asio::ip::make_address;

class V6Hosts final : public HostsTable {
 public:
  std::vector<IPAddr> Lookup(const std::string& host) const override {
    if (host == "both.test") return {make_address("10.0.0.1"), make_address("fd00::1")};
    return {};
  }
};

TEST(FacadeTest, IPv6Off) {
  DisableIPv6.Store(true);
  DefaultHosts.Store(std::make_shared<V6Hosts>());
  auto v6 = testing::RunTask([] { return LookupIPv6WithResolver(Context(), "both.test", nullptr); });
  // The switch wins over the hosts table: both.test does have fd00::1 there, yet the IPv6 lookup
  // fails.
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "ipv6 disabled");
  // A hosts entry is still given whole by the dual lookup.
  auto dual = testing::RunTask([] { return LookupIPWithResolver(Context(), "both.test", nullptr); });
  DefaultHosts.Store(nullptr);
  DisableIPv6.Store(false);
  ASSERT_TRUE(dual);
  EXPECT_EQ(dual->size(), 2u);
}

// Counts the cache and connection resets it is asked for.
class Resettable final : public Resolver {
 public:
  void ClearCache() override { ++clears; }
  Task<Result<Bytes>> ExchangeContext(Context, Bytes) override { co_return Fail(Error("no")); }
  bool Invalid() const override { return true; }
  Task<Result<std::vector<IPAddr>>> LookupIP(Context, std::string) override { co_return Fail(Error("no")); }
  Task<Result<std::vector<IPAddr>>> LookupIPv4(Context, std::string) override { co_return Fail(Error("no")); }
  Task<Result<std::vector<IPAddr>>> LookupIPv6(Context, std::string) override { co_return Fail(Error("no")); }
  void ResetConnection() override { ++resets; }
  Task<Result<Bytes>> ResolveECH(Context, std::string) override { co_return Fail(Error("no")); }
  // Atomic because the resets may arrive from another thread while the test polls the counts.
  std::atomic<int> clears{0}, resets{0};
};

TEST(FacadeTest, ClearCacheAndResetConnectionReachMainAndSystem) {
  auto main = std::make_shared<Resettable>();
  auto system = std::make_shared<Resettable>();
  MainResolverHook.Store(main);
  SystemResolverHook.Store(system);
  ClearCache();
  ResetConnection();
  const auto start = std::chrono::steady_clock::now();
  // Polls every 5 ms for up to 5 seconds, which allows for resets that finish after the two calls
  // have returned. A sum of 4 could also come from 2 + 2 + 0 + 0, so the counters are checked one
  // by one below.
  while ((main->clears + system->clears + main->resets + system->resets) < 4 &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  MainResolverHook.Store(nullptr);
  SystemResolverHook.Store(nullptr);
  EXPECT_EQ(main->clears, 1);
  EXPECT_EQ(system->clears, 1);
  EXPECT_EQ(main->resets, 1);
  EXPECT_EQ(system->resets, 1);
}

TEST(FacadeTest, SystemDnsBlacklist) {
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  AddSystemDnsBlacklist({"198.18.0.2", "fdfe:dcba:9876::2"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"10.0.0.1", "198.18.0.2"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.20"}));  // exact texts only
  // Removing one text must leave the other in place; the last removal empties the set of what this
  // test added.
  RemoveSystemDnsBlacklist({"198.18.0.2"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_TRUE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
  RemoveSystemDnsBlacklist({"fdfe:dcba:9876::2"});
}

TEST(FacadeTest, EnhancerPassThroughsWithoutEnhancer) {
  // Guards the premise: an enhancer left in the slot would make the checks below meaningless.
  ASSERT_EQ(EnhancerHook.Load(), nullptr);
  EXPECT_FALSE(FindHostByIP(make_address("198.18.0.5")));
  EXPECT_FALSE(IsFakeIP(make_address("198.18.0.5")));
  EXPECT_FALSE(MappingEnabled());
  EXPECT_TRUE(FlushFakeIP());
  // Returns nothing to check; the test only needs the call to do no harm with an empty slot.
  StoreFakePoolState();
}

TEST(FacadeTest, SortationKeepsMappedAddressesAsTheyAre) {
  auto mapped = make_address("::ffff:10.0.0.1");
  auto [v4, v6] = SortationAddr({make_address("fd00::1"), mapped, make_address("10.0.0.2")});
  EXPECT_EQ(v4, (std::vector<IPAddr>{mapped, make_address("10.0.0.2")}));
  EXPECT_EQ(v6, std::vector<IPAddr>{make_address("fd00::1")});
}

}  // namespace
}  // namespace zelk::resolver
