// The ZeroTier outbound inside the kernel, on a test network behind the node interface: the
// configuration is applied as the core applies it, and curl through the mixed port reaches an
// HTTP server on a peer's stack, by the peer's address and by a name that the network's own
// name server answers (reached through the outbound itself).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "kernel/adapter/outbound/zerotiernode/test_network.h"
#include "kernel/api/path.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/config/config.h"
#include "kernel/hub/executor/executor.h"
#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/listener/listener.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk {
namespace {

namespace zt = outbound::zerotier;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zt::testing::P;

constexpr uint64_t kNet = 0x8056c2e21c000001;

zt::NetworkConfig Config(const char* address) {
  zt::NetworkConfig c;
  c.networkID = kNet;
  c.name = "lab";
  c.mtu = 2800;
  c.addresses = {P(address, 24)};
  c.routes = {{P("10.147.17.0", 24), std::nullopt, 0, 0}};
  c.dns = {{boost::asio::ip::make_address("10.147.17.1"), 0}};
  return c;
}

TEST(ZeroTierMixed, CurlReachesAServerOnTheNetworkByAddressAndByName) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const fs::path home = fs::temp_directory_path() / fmt::format("zelk_zt_mixed_{}", ::getpid());
  fs::create_directories(home);
  api::Path().SetHomeDir(home.string());
  auto net = std::make_shared<zt::testing::TestNetwork>();
  zt::SetLibrary(net);
  net->SetConfig(kNet, Config("10.147.17.2"));
  Runtime rt(2);
  rt.Start();
  executor::SetExecutor(rt.Executor());
  auto peer = net->AddPeer(rt.MakeStrand(), kNet, 0x0a0b0c0d0e, Config("10.147.17.1"));
  peer->ServeHTTP(rt.MakeStrand(), 80, "served inside the ZeroTier network");
  peer->ServeDNS(rt.MakeStrand(), 53, {{"web.zt.test", "10.147.17.1"}});

  const int mixed = zelk::testing::FreeLoopbackPort();
  auto cfg = config::Parse(fmt::format(R"(mixed-port: {}
mode: rule
proxies:
  - {{name: lab, type: zerotier, network: 8056c2e21c000001, udp: true, remote-dns-resolve: true}}
rules:
  - MATCH,lab
)",
                                       mixed));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::promise<void> applied;
  boost::asio::co_spawn(rt.MakeStrand(),
                        executor::ApplyConfig(std::make_shared<const config::Config>(std::move(*cfg)), true),
                        [&](std::exception_ptr) { applied.set_value(); });
  ASSERT_EQ(applied.get_future().wait_for(10s), std::future_status::ready);
  // As the core does when listening starts.
  listener::SetExecutor(rt.Executor());
  listener::inbound::SetAllowedIPs({{boost::asio::ip::make_address("127.0.0.1"), 8}});
  listener::ReCreateMixed(mixed, tunnel::Default());

  const std::string proxy = fmt::format("curl -sS --max-time 20 -x http://127.0.0.1:{} ", mixed);
  EXPECT_EQ(zelk::testing::CommandOutput(proxy + "http://10.147.17.1/"), "served inside the ZeroTier network");
  EXPECT_EQ(zelk::testing::CommandOutput(proxy + "-p http://web.zt.test/"), "served inside the ZeroTier network");
  EXPECT_GT(peer->dnsQueries->load(), 0);
  {
    std::lock_guard lock(net->rec->mu);
    EXPECT_EQ(net->rec->nodes.size(), 1u);  // started by the first connection, shared by the rest
  }

  listener::ReCreateMixed(0, tunnel::Default());
  // The node's tasks run on this runtime: stop them before it goes, or a pending wake-up of
  // the IP link lands in a torn-down runtime while a later case runs in this process.
  auto proxies = tunnel::AllProxies();
  ASSERT_TRUE(proxies && proxies->contains("lab"));
  ASSERT_TRUE(proxies->at("lab")->Close());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(net->rec->mu);
      if (net->rec->nodeCloses > 0) break;  // closed once the link's and the node's tasks have ended
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the ZeroTier node did not stop";
    std::this_thread::sleep_for(10ms);
  }
  executor::Shutdown();
  net->StopPeers();
  rt.Stop();
  zt::SetLibrary(nullptr);
  fs::remove_all(home);
}

}  // namespace
}  // namespace zelk
