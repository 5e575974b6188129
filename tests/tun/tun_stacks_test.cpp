// Each TUN stack with automatic routes, in a namespace pair the test makes: curl's HTTP
// request and a UDP exchange reach the origin through the TUN; DNS to any address on port 53
// is answered by the kernel's DNS service with a fake IP, and a connection to that fake IP
// reaches the host it stands for; nothing of the routing stays once the listener is closed.
// Needs root and /dev/net/tun (skipped otherwise).
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "kernel/api/path.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/config/config.h"
#include "kernel/dns/message/message.h"
#include "kernel/hub/executor/executor.h"
#include "kernel/listener/sing_tun/listener.h"
#include "kernel/listener/sing_tun/netns_test_support.h"
#include "kernel/tun/device.h"
#include "kernel/tun/device_settings_test_support.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk {
namespace {

using namespace listener::sing_tun::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kDocument = R"(mode: rule
hosts:
  fake.origin.test: 10.9.0.1
dns:
  enable: true
  use-hosts: false
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  nameserver: [127.0.0.1:1]
rules:
  - MATCH,DIRECT
)";

// The first A record of the answer to a query for `name` sent to ip:53, or "".
std::string ResolveA(const char* ip, const std::string& name) {
  dns::message::Msg q;
  q.header.id = 0x5a5a;
  q.header.recursion_desired = true;
  q.question.push_back({name, dns::message::type::A, dns::message::kClassINET});
  auto wire = *dns::message::Pack(q);
  auto a = UdpExchange(ip, 53, std::string(reinterpret_cast<const char*>(wire.data()), wire.size()));
  auto m = dns::message::Parse(std::as_bytes(std::span(a.data(), a.size())));
  if (!m || m->header.id != 0x5a5a) return "";
  for (const auto& rr : m->answer)
    if (const auto* v4 = std::get_if<dns::message::AData>(&rr.data))
      return fmt::format("{}.{}.{}.{}", v4->addr[0], v4->addr[1], v4->addr[2], v4->addr[3]);
  return "";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

std::string Scenario(api::TUNStack stack, const zelk::testing::Runner& run) {
  Origin origin;
  if (!origin.Start(run)) return "SKIP:origin set-up failed: " + origin.Failed();
  const fs::path home = fs::temp_directory_path() / fmt::format("zelk_tun_{}", ::getpid());
  fs::create_directories(home);
  api::Path().SetHomeDir(home.string());
  Runtime rt(2);
  rt.Start();
  executor::SetExecutor(rt.Executor());
  auto cfg = config::Parse(kDocument);
  if (!cfg) return "config: " + cfg.error().Message();
  std::promise<void> applied;
  boost::asio::co_spawn(rt.MakeStrand(),
                        executor::ApplyConfig(std::make_shared<const config::Config>(std::move(*cfg)), true),
                        [&](std::exception_ptr) { applied.set_value(); });
  if (applied.get_future().wait_for(10s) != std::future_status::ready) return "apply did not end";

  listener::config::Tun t;
  t.Enable = true;
  t.Stack = stack;
  t.Inet4Address = {{*netio::ParseIP("198.18.0.1"), 30}};
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.DNSHijack = {"any:53"};
  auto l = listener::sing_tun::Listener::New(rt.Executor(), tunnel::Default(), {}, t);
  if (!l) return "New: " + l.error().Message();

  std::string err;
  // The listener opened the device the way its stack asks (see tun::userspace::PrepareDevice).
  const bool kernelStack = stack != api::TUNStack::GVisor;
  const auto settings = tun::testing::SettingsOf("zelk_cloud");
  if (!settings.vnetHeader || !settings.tso || !settings.checksum ||
      settings.queues != (kernelStack ? tun::QueuesPerCore() : 1))
    err = "device settings: " + settings.String();
  auto body = Output(fmt::format("curl -s --max-time 5 http://{}:{}/", kOriginIP, kHTTPPort));
  if (err.empty() && body != kOriginBody) err = "curl through the TUN got: " + body;
  auto echo = UdpExchange(kOriginIP, kUDPPort, "udp through tun");
  if (err.empty() && echo != "udp through tun") err = "udp echo got: " + echo;
  // Hijacked at the origin's address: the fake IP comes back, and maps back to the host.
  const auto fake = ResolveA(kOriginIP, "fake.origin.test");
  if (err.empty() && fake.rfind("198.18.", 0) != 0) err = "no fake IP from the hijacked DNS: " + fake;
  if (err.empty()) {
    body = Output(fmt::format("curl -s --max-time 5 http://{}:{}/", fake, kHTTPPort));
    if (body != kOriginBody) err = "curl to the fake IP got: " + body;
  }
  if (err.empty() && ResolveA("198.18.0.2", "fake.origin.test") != fake)
    err = "the built-in DNS address gave another fake IP";
  if (err.empty() && !Ping("198.18.0.2")) err = "no echo reply from the device prefix";

  if (auto c = (*l)->Close(); !c && err.empty()) err = "Close: " + c.error().Message();
  l->reset();
  if (err.empty()) {
    const auto rules = Output("ip rule list");
    if (Count(rules, "lookup 2022") != 0 || Count(rules, "suppress_prefixlength") != 0)
      err = "rules after close:\n" + rules;
    else if (!Output("ip route show table 2022").empty())
      err = "routes after close: " + Output("ip route show table 2022");
    else if (::if_nametoindex("zelk_cloud") != 0)
      err = "device still there";
    else if (Output("nft list tables 2>/dev/null").find("pardus") != std::string::npos)
      err = "firewall table left behind";
  }
  executor::Shutdown();
  rt.Stop();
  fs::remove_all(home);
  return err;
}

class TunStacks : public ::testing::TestWithParam<api::TUNStack> {};

TEST_P(TunStacks, CarryHttpUdpAndFakeIPDnsAndLeaveNoRoutes) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  const auto stack = GetParam();
  auto r = zelk::testing::RunInNetns({"ip link set lo up"},
                                     [&](const zelk::testing::Runner& run) { return Scenario(stack, run); }, {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

INSTANTIATE_TEST_SUITE_P(Each, TunStacks,
                         ::testing::Values(api::TUNStack::System, api::TUNStack::GVisor, api::TUNStack::Mixed),
                         [](const auto& info) { return std::string(api::String(info.param)); });

}  // namespace
}  // namespace zelk
