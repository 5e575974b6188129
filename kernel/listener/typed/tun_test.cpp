// The typed TUN inbound in a network namespace of its own: an entry of the `listeners` section
// brings up a device that carries datagrams to the tunnel with the entry's name, rule set and
// proxy, hijacks DNS on port 53 by default, and is gone when the registry drops the entry.
#include <net/if.h>

#include <gtest/gtest.h>

#include "kernel/dns/message/message.h"
#include "kernel/dns/relay/test_service.h"
#include "kernel/listener/listener.h"
#include "kernel/listener/sing_tun/netns_test_support.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/listener/typed/parse.h"

namespace zelk::listener::typed {
namespace {

using listener::sing_tun::testing::UdpExchange;

std::string Scenario() {
  listener::testing::Loop loop;
  auto tunnel = std::make_shared<listener::testing::FakeTunnel>(loop.Executor());
  listener::SetExecutor(loop.Executor());
  // Whatever the outcome, the registry is emptied while the loop still runs.
  struct DropAll {
    ~DropAll() { listener::PatchInboundListeners({}, nullptr, true); }
  } dropAll;
  dns::relay::testing::InstalledService dns(std::make_shared<dns::relay::testing::FakeService>(1));
  auto doc = structure::ParseYaml(
      "{name: tun-in, type: tun, stack: system, inet4-address: [198.18.0.1/30], auto-route: true, rule: sub, "
      "proxy: px}");
  if (!doc) return "yaml: " + doc.error().Message();
  auto l = ParseListener(doc->AsMap());
  if (!l) return "parse: " + l.error().Message();
  listener::PatchInboundListeners({{"tun-in", *l}}, tunnel, true);
  if (listener::InboundListeners().size() != 1) return "the TUN inbound did not start";
  if (::if_nametoindex("zelk_cloud") == 0) return "no device";

  if (UdpExchange("10.7.7.7", 9999, "through typed tun") != "through typed tun") return "no udp echo";
  auto packets = tunnel->UDPPackets();
  if (packets.empty()) return "the tunnel saw no datagram";
  const auto& m = *packets.front().metadata;
  if (m.InName != "tun-in" || m.SpecialRules != "sub" || m.SpecialProxy != "px" || m.Type != api::Type::Tun) {
    return "metadata: " + m.InName + "/" + m.SpecialRules + "/" + m.SpecialProxy;
  }
  // Without a dns-hijack key every address on port 53 is answered by the DNS service.
  auto wire = *dns::message::Pack(dns::relay::testing::Query(0x4242, "example.com."));
  auto answer = UdpExchange("10.7.7.7", 53, std::string(reinterpret_cast<const char*>(wire.data()), wire.size()));
  if (answer.size() < 12 || static_cast<uint8_t>(answer[0]) != 0x42) return "dns not hijacked";
  if (tunnel->UDPPackets().size() != packets.size()) return "a DNS query reached the tunnel";

  listener::PatchInboundListeners({}, tunnel, true);
  if (::if_nametoindex("zelk_cloud") != 0) return "device still there after the entry was dropped";
  return "";
}

TEST(TypedTunInbound, CarriesDatagramsWithTheEntrysNamesAndHijacksDns) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  auto r =
      zelk::testing::RunInNetns({"ip link set lo up"}, [](const zelk::testing::Runner&) { return Scenario(); }, {});
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace zelk::listener::typed
