#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/resolver/blacklist.h"
#include "kernel/component/resolver/enhancer.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/resolver/service.h"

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
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "ipv6 disabled");
  // A hosts entry is still given whole by the dual lookup.
  auto dual = testing::RunTask([] { return LookupIPWithResolver(Context(), "both.test", nullptr); });
  DefaultHosts.Store(nullptr);
  DisableIPv6.Store(false);
  ASSERT_TRUE(dual);
  EXPECT_EQ(dual->size(), 2u);
}

TEST(FacadeTest, SystemDnsBlacklist) {
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  AddSystemDnsBlacklist({"198.18.0.2", "fdfe:dcba:9876::2"});
  EXPECT_TRUE(IsSystemDnsBlacklisted({"10.0.0.1", "198.18.0.2"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.20"}));  // exact texts only
  RemoveSystemDnsBlacklist({"198.18.0.2"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"198.18.0.2"}));
  EXPECT_TRUE(IsSystemDnsBlacklisted({"fdfe:dcba:9876::2"}));
  RemoveSystemDnsBlacklist({"fdfe:dcba:9876::2"});
}

TEST(FacadeTest, EnhancerPassThroughsWithoutEnhancer) {
  ASSERT_EQ(EnhancerHook.Load(), nullptr);
  EXPECT_FALSE(FindHostByIP(make_address("198.18.0.5")));
  EXPECT_FALSE(IsFakeIP(make_address("198.18.0.5")));
  EXPECT_FALSE(MappingEnabled());
  EXPECT_TRUE(FlushFakeIP());
  StoreFakePoolState();
}

TEST(FacadeTest, ServeMsgWithoutServiceAndRequestSize) {
  dns::message::Msg q;
  q.question.push_back({"a.test.", dns::message::type::A, dns::message::kClassINET});
  EXPECT_EQ(RequestUDPSize(q), 512);
  q.edns = dns::message::Edns0{};
  q.edns->udp_size = 4096;
  EXPECT_EQ(RequestUDPSize(q), 4096);
  auto served = testing::RunTask([q] { return ServeMsg(Context(), q); });
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().Message(), "couldn't find ip");
}

TEST(FacadeTest, SortationKeepsMappedAddressesAsTheyAre) {
  auto mapped = make_address("::ffff:10.0.0.1");
  auto [v4, v6] = SortationAddr({make_address("fd00::1"), mapped, make_address("10.0.0.2")});
  EXPECT_EQ(v4, (std::vector<IPAddr>{mapped, make_address("10.0.0.2")}));
  EXPECT_EQ(v6, std::vector<IPAddr>{make_address("fd00::1")});
}

}  // namespace
}  // namespace zelk::resolver
