// The name-server hook and the weak view of the outbound that the in-tunnel resolver dials
// through.
#include "kernel/adapter/outbound/tunneldns/tunneldns.h"

#include <gtest/gtest.h>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/outbound/tunneldns/weak_adapter.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound::tunneldns {
namespace {

// An empty weak reference is enough as the outbound here, because the test builds resolvers but
// sends no query through them.
TEST(TunnelDns, TheHookDecidesHowServersAreRead) {
  // The hook is process-wide, so it is cleared first in case something was installed before this
  // test.
  SetNameServerParser(nullptr);
  auto none = NewResolver({"10.0.0.1"}, {}, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "name-server parser is not installed");

  std::vector<std::string> seen;
  SetNameServerParser([&](const std::vector<std::string>& servers) -> Result<std::vector<dns::NameServer>> {
    seen = servers;
    if (servers.front() == "bad") return Fail(Error("DNS NameServer[0] format error: bad"));
    return std::vector<dns::NameServer>{dns::NameServer{.Net = "udp", .Addr = servers.front()}};
  });
  auto bad = NewResolver({"bad"}, {}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "DNS NameServer[0] format error: bad");
  auto good = NewResolver({"10.0.0.1:53"}, {}, true);
  ASSERT_TRUE(good);
  EXPECT_TRUE((*good)->Invalid());  // usable: it has a main server
  EXPECT_EQ(seen, std::vector<std::string>{"10.0.0.1:53"});
  // The lambda refers to the local vector seen, so it must be uninstalled before that vector goes
  // out of scope.
  SetNameServerParser(nullptr);
}

TEST(TunnelDns, TheWeakViewForwardsWhileTheOutboundLives) {
  std::shared_ptr<api::ProxyAdapter> direct = NewDirect();
  auto view = NewWeakAdapter(direct);
  EXPECT_EQ(view->Name(), "DIRECT");
  EXPECT_EQ(view->Type(), api::AdapterType::Direct);
  EXPECT_TRUE(view->MarshalJSON());
  // Drops the test's reference. The failures below show that the view did not keep the outbound
  // alive.
  direct.reset();
  // The name was copied at construction and still answers, while MarshalJSON needs the live
  // outbound and now fails.
  EXPECT_EQ(view->Name(), "DIRECT");
  EXPECT_FALSE(view->MarshalJSON());
  auto dial = zelk::testing::RunTask(
      [&] { return view->DialContext(Context::Background(), std::make_shared<api::Metadata>()); });
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().Message(), "proxy adapter is gone");
}

}  // namespace
}  // namespace zelk::outbound::tunneldns
