// Health checks through the real proxy wrapper: each URL test reaches a local HTTP server over
// the adapter and is recorded in the proxy's state for that URL.
#include <gtest/gtest.h>

#include "kernel/adapter/provider/provider.h"
#include "kernel/adapter/proxy.h"
#include "kernel/adapter/test_support.h"
#include "kernel/component/resource/test_runtime.h"

namespace zelk::adapter::provider {
namespace {

using adapter::testing::TestAdapter;
using adapter::testing::TestHttpServer;

TEST(HealthCheckThroughProxies, RecordsEachProxysResult) {
  resource::testing::TestRuntime rt;
  TestHttpServer ok({});
  TestHttpServer teapot({.status = 418});
  std::vector<ProxyPtr> proxies{NewProxy(std::make_shared<TestAdapter>("a")),
                                NewProxy(std::make_shared<TestAdapter>("b"))};
  StatusRanges only204;
  only204.push_back(utils::Range<uint16_t>(204, 204));
  auto hc = NewHealthCheck(proxies, ok.Url("http"), 2000, 0, false, only204);
  auto p = NewCompatibleProvider("group", proxies, hc);
  ASSERT_TRUE(p);
  const std::string groupUrl = teapot.Url("http", "/brew");
  (*p)->RegisterHealthCheckTask(groupUrl, only204, "b", 60);
  rt.Run([&] { return (*p)->HealthCheck(); });
  for (const auto& proxy : proxies) {
    EXPECT_TRUE(proxy->AliveForTestUrl(ok.Url("http"))) << proxy->Name();
    EXPECT_GT(proxy->LastDelayForTestUrl(ok.Url("http")), 0) << proxy->Name();
  }
  // Only b was tested against the group's URL, and 418 is not an expected status.
  EXPECT_EQ(proxies[0]->ExtraDelayHistories().count(groupUrl), 0u);
  ASSERT_EQ(proxies[1]->ExtraDelayHistories().count(groupUrl), 1u);
  EXPECT_FALSE(proxies[1]->AliveForTestUrl(groupUrl));
  EXPECT_EQ(ok.connections(), 2);
  EXPECT_EQ(teapot.connections(), 1);
}

}  // namespace
}  // namespace zelk::adapter::provider
