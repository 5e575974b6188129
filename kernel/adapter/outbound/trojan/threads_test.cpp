// One Trojan adapter dialled from several I/O threads at once, as the tunnel's connection
// tasks do: the adapter is only read, so every connection gets through.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"

namespace zelk::outbound::trojantest {
namespace {

TEST(TrojanOutboundThreads, ConcurrentDialsFromSeveralThreads) {
  if (!zelk::testing::HaveProgram(kTrojanGfw)) GTEST_SKIP() << "trojan (trojan-gfw) is not installed";
  TrojanGfw server;
  ASSERT_TRUE(server.Ready());
  auto t = TrojanFromYaml("{name: mt, server: 127.0.0.1, port: " + std::to_string(server.Port()) +
                          ", password: " + kPassword + ", sni: example.test}");
  ASSERT_TRUE(t) << t.error().Message();
  constexpr int kThreads = 4, kPerThread = 3;
  EXPECT_EQ(EchoFromThreads(**t, kThreads, kPerThread), kThreads * kPerThread);
}

}  // namespace
}  // namespace zelk::outbound::trojantest
