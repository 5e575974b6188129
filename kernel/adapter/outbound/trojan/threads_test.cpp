// One Trojan adapter dialled from several I/O threads at once, as the tunnel's connection
// tasks do: the adapter is only read, so every connection gets through.
#include <gtest/gtest.h>

#include <thread>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound::trojantest {
namespace {

TEST(TrojanOutboundThreads, ConcurrentDialsFromSeveralThreads) {
  if (!zelk::testing::HaveProgram(kTrojanGfw)) GTEST_SKIP() << "trojan (trojan-gfw) is not installed";
  TrojanGfw server;
  ASSERT_TRUE(server.Ready());
  auto t = TrojanFromYaml("{name: mt, server: 127.0.0.1, port: " + std::to_string(server.Port()) +
                          ", password: " + kPassword + ", sni: example.test}");
  ASSERT_TRUE(t) << t.error().Message();
  std::atomic<int> echoed{0};
  constexpr int kThreads = 4, kPerThread = 3;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      zelk::testing::RunTask([&]() -> netio::Task<void> {
        auto target = co_await StartEchoTarget();
        for (int k = 0; k < kPerThread; ++k) {
          auto conn = co_await (*t)->DialContext(Context::Background(),
                                                 MetadataTo(target->LocalAddr(), api::NetWork::TCP));
          if (!conn) continue;
          std::string msg = "hello " + std::to_string(k);
          if (!co_await (*conn)->Write(std::as_bytes(std::span(msg)))) continue;
          std::string back(msg.size(), '\0');
          if (co_await netio::ReadFull(**conn, std::as_writable_bytes(std::span(back))) && back == msg) ++echoed;
          (void)(*conn)->Close();
        }
        (void)target->Close();
      });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(echoed.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace zelk::outbound::trojantest
