// One VMess adapter dialled from several I/O threads at once, as the tunnel's connection tasks
// do: the adapter and its codec client are only read, so every connection gets through.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace zelk::outbound {
namespace {

TEST(VmessOutboundThreads, ConcurrentDialsFromSeveralThreads) {
  if (!zelk::testing::HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  int port = zelk::testing::FreeLoopbackPort();
  vmess::codec::testing::V2rayPeer server(R"({"log":{"loglevel":"none"},"inbounds":[)" +
                                              vmess::codec::testing::V2rayVmessInbound(port, 0) +
                                              R"(],"outbounds":[{"protocol":"freedom"}]})",
                                          {port});
  ASSERT_TRUE(server.Ready());
  auto y = structure::ParseYaml("{name: mt, server: 127.0.0.1, port: " + std::to_string(port) + ", uuid: " +
                                vmess::codec::testing::kUserID + ", alterId: 0, cipher: auto, global-padding: true}");
  ASSERT_TRUE(y && y->IsMap());
  VmessOption option;
  ASSERT_TRUE(structure::ProxyDecoder().Decode(y->AsMap(), &option));
  auto v = NewVmess(std::move(option));
  ASSERT_TRUE(v) << v.error().Message();
  constexpr int kThreads = 4, kPerThread = 3;
  EXPECT_EQ(trojantest::EchoFromThreads(**v, kThreads, kPerThread), kThreads * kPerThread);
}

}  // namespace
}  // namespace zelk::outbound
