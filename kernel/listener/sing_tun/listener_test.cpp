/*
 * Runs real TUN listeners inside a network namespace, so devices, policy rules and routes do not
 * touch the host. Each scenario returns the text of its first failure or an empty string, which
 * EXPECT_SCENARIO turns into a test result. Together they cover traffic and clean-up, recovery
 * after a killed process, and failed starts that must not disturb another listener. The last test
 * needs neither a device nor a namespace, because bad options are refused before anything is made.
 */
#include "kernel/listener/sing_tun/listener.h"

#include <net/if.h>

#include <gtest/gtest.h>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/proxy.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/resolver/blacklist.h"
#include "kernel/dns/message/message.h"
#include "kernel/dns/relay/test_service.h"
#include "kernel/listener/sing_tun/netns_test_support.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::listener::sing_tun {
namespace {

using listener::testing::Loop;
using zelk::testing::RunInNetns;
using namespace testing;
using namespace std::chrono_literals;

// The text must be a valid address, because the parse result is dereferenced unchecked.
config::Prefix P(const char* ip, int bits) { return {*netio::ParseIP(ip), bits}; }

// Leaves the device name and the MTU unset, so the tests also see the defaults "zelk_cloud" and
// 9000. With "any:53", DNS to whatever address is hijacked.
config::Tun AutoRouteTun() {
  config::Tun t;
  t.Enable = true;
  t.Stack = api::TUNStack::System;
  t.Inet4Address = {P("198.18.0.1", 30)};
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.DNSHijack = {"any:53"};
  return t;
}

// Counts by text, so the argument may be longer than a table name: "main suppress" finds the rule
// "lookup main suppress_prefixlength 0" but not the system's plain "lookup main".
size_t CountRules(const std::string& table) {
  auto out = Output("ip rule list");
  size_t n = 0;
  // The step by one moves past the start of the last match; without it find would return the same
  // position forever.
  for (size_t at = 0; (at = out.find("lookup " + table, at)) != std::string::npos; ++at) ++n;
  return n;
}

// Skips with the scenario's reason, else expects it to have passed.
#define EXPECT_SCENARIO(r)                      \
  do {                                          \
    if ((r).skipped) GTEST_SKIP() << (r).error; \
    EXPECT_EQ((r).error, "");                   \
  } while (0)

void NeedTun() {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
}

// The DNS reply for `query` (id and answer count checked by the caller), or "".
std::string DnsQuery(const char* ip, uint16_t id) {
  auto wire = *dns::message::Pack(dns::relay::testing::Query(id, "example.com."));
  return UdpExchange(ip, 53, std::string(reinterpret_cast<const char*>(wire.data()), wire.size()));
}
// Reads two bytes in network order, so 0x00 0x01 gives 1. The inner casts stop a byte of 0x80 or
// more from being sign-extended. The caller makes sure that at + 1 is inside the string.
uint16_t Be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

TEST(TunListener, AutoRouteCarriesHttpAndUdpToTheOriginAndHijacksDns) {
  NeedTun();
  auto r = zelk::testing::RunInNetns(
      // A table and rules a killed process left behind.
      {"ip link set lo up", "ip rule add pref 9002 table 2022",
       "ip rule add pref 9001 lookup main suppress_prefixlength 0"},
      [](const zelk::testing::Runner& run) -> std::string {
        Origin origin;
        if (!origin.Start(run)) return "SKIP:origin set-up failed: " + origin.Failed();
        Loop loop;
        auto tunnel = DirectTunnel(loop);
        dns::relay::testing::InstalledService dns(std::make_shared<dns::relay::testing::FakeService>(1));
        auto l = Listener::New(loop.Executor(), tunnel, {}, AutoRouteTun());
        if (!l) return "New: " + l.error().Message();
        // A search limited to position 0 compares only the beginning, which leaves the rest of the
        // text free to change.
        if ((*l)->Address().rfind("zelk_cloud([198.18.0.1/30],[]), mtu: 9000, auto route: true", 0) != 0)
          return "address text: " + (*l)->Address();
        // The namespace starts with a stale rule for table 2022. A start that kept it and added
        // its own would count 2.
        if (CountRules("2022") != 1) return "rules while running:\n" + Output("ip rule list");
        if (!dialer::GlobalInterfaceFinder.Load()) return "no interface finder installed";
        if (!resolver::IsSystemDnsBlacklisted({"198.18.0.2"})) return "built-in DNS not blacklisted";

        auto body = Output(fmt::format("curl -s --max-time 5 http://{}:{}/", kOriginIP, kHTTPPort));
        if (body != kOriginBody) return "curl through the TUN got: " + body;
        auto echo = UdpExchange(kOriginIP, kUDPPort, "udp through tun");
        if (echo != "udp through tun") return "udp echo got: " + echo;

        // The built-in address and any address on port 53 are answered by the DNS service,
        // from the address that was asked.
        for (const char* server : {"198.18.0.2", kOriginIP}) {
          auto a = DnsQuery(server, 0x4242);
          // A DNS header is 12 bytes long, with the id in bytes 0 and 1 and the answer count in
          // bytes 6 and 7. The length is tested first so that Be16 stays inside the reply.
          if (a.size() < 12 || Be16(a, 0) != 0x4242 || Be16(a, 6) != 1)
            return fmt::format("dns via {}: {} bytes", server, a.size());
        }

        // The stack answers echoes to its own prefix.
        if (!Ping("198.18.0.2")) return "no echo reply from the device prefix";

        // Closed by hand and not by the destructor, so that its error and the state it leaves can
        // be checked while the namespace still exists.
        if (auto c = (*l)->Close(); !c) return "Close: " + c.error().Message();
        if (CountRules("2022") != 0 || CountRules("main suppress") != 0)
          return "rules after close:\n" + Output("ip rule list");
        // if_nametoindex returns 0 when no interface has that name.
        if (::if_nametoindex("zelk_cloud") != 0) return "device still there";
        if (dialer::GlobalInterfaceFinder.Load()) return "interface finder not given back";
        if (resolver::IsSystemDnsBlacklisted({"198.18.0.2"})) return "blacklist not cleared";
        return "";
      },
      {});
  EXPECT_SCENARIO(r);
}

// A killed process cannot clean up: its device goes with its descriptor, its policy rules
// stay. The next start removes them before it routes, and its own close leaves nothing.
TEST(TunListener, RulesOfAKilledProcessAreGoneAfterTheNextStartAndClose) {
  NeedTun();
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up"},
      [](const zelk::testing::Runner& run) -> std::string {
        Origin origin;
        if (!origin.Start(run)) return "SKIP:origin set-up failed: " + origin.Failed();
        // The child reports through this pipe whether its listener started, so the parent does not
        // look at the rules too early.
        int ready[2];
        if (::pipe(ready) != 0) return "pipe";
        // A separate process is needed because SIGKILL lets no destructor run, which is what
        // leaves the rules behind.
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(ready[0]);
          Loop loop;
          auto tunnel = DirectTunnel(loop);
          auto l = Listener::New(loop.Executor(), tunnel, {}, AutoRouteTun());
          (void)!::write(ready[1], l ? "y" : "n", 1);
          // Keeps the listener alive until the kill and keeps the child from returning into the
          // test code.
          for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        // The parent has closed its own write end, so a child that dies early makes read return 0
        // instead of blocking. In that case started is false.
        const bool started = ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
        // Counted while the child lives but judged only after it has been killed and reaped, so no
        // return leaves it running.
        const size_t whileRunning = CountRules("2022");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        if (!started) return "the first process did not start its listener";
        if (whileRunning != 1) return "rules while running:\n" + Output("ip rule list");
        // Waits up to 50 times 20 ms, one second in all, for the kernel to remove the device.
        for (int i = 0; i < 50 && ::if_nametoindex("zelk_cloud") != 0; ++i) ::usleep(20000);
        if (::if_nametoindex("zelk_cloud") != 0) return "device of the killed process still there";
        // Confirms that there is something to clean; otherwise the restart below would prove
        // nothing.
        if (CountRules("2022") != 1) return "the killed process left no rules to clean:\n" + Output("ip rule list");

        Loop loop;
        auto tunnel = DirectTunnel(loop);
        auto l = Listener::New(loop.Executor(), tunnel, {}, AutoRouteTun());
        if (!l) return "restart: " + l.error().Message();
        // One rule, not two, shows that the restart replaced the leftover instead of adding to it.
        if (CountRules("2022") != 1) return "rules after restart:\n" + Output("ip rule list");
        auto body = Output(fmt::format("curl -s --max-time 5 http://{}:{}/", kOriginIP, kHTTPPort));
        if (body != kOriginBody) return "curl after restart got: " + body;
        (void)(*l)->Close();
        if (CountRules("2022") != 0 || CountRules("main suppress") != 0)
          return "rules after close:\n" + Output("ip rule list");
        // The rule counts say nothing about routes, so the table itself is checked as well.
        if (!Output("ip route show table 2022").empty()) return "routes after close";
        return "";
      },
      {});
  EXPECT_SCENARIO(r);
}

TEST(TunListener, FailuresCloseWhatWasMadeAndKeepOthersClaims) {
  NeedTun();
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up"},
      [](const zelk::testing::Runner&) -> std::string {
        Loop loop;
        auto tunnel = std::make_shared<listener::testing::FakeTunnel>(loop.Executor());
        auto t = AutoRouteTun();
        // Auto-detect-interface stays on, so the monitors run and the finder is installed before
        // the refusal. This makes it a test of undoing a partial start. The listener started next
        // would be refused if that finder were still there.
        t.AutoRoute = false;
        t.AutoRedirect = true;
        auto e = Listener::New(loop.Executor(), tunnel, {}, t);
        if (e || e.error().Message() != "`auto-route` is required by `auto-redirect`")
          return "auto-redirect without auto-route was not refused";
        if (::if_nametoindex("zelk_cloud") != 0) return "device left behind";

        // A second listener with auto-detect-interface is refused; the first keeps its finder.
        t = AutoRouteTun();
        t.AutoRoute = false;
        auto first = Listener::New(loop.Executor(), tunnel, {}, t);
        if (!first) return "first: " + first.error().Message();
        auto finder = dialer::GlobalInterfaceFinder.Load();
        // Another device name rules out a name clash as the reason for the refusal.
        t.Device = "zelk_second";
        auto second = Listener::New(loop.Executor(), tunnel, {}, t);
        if (second || second.error().Message() != "not allowed two tun listener using auto-detect-interface")
          return "second listener was not refused";
        // The refused listener closes itself on the way out, and that must not release a finder it
        // does not own.
        if (dialer::GlobalInterfaceFinder.Load() != finder) return "first listener lost its finder";
        (void)(*first)->Close();
        if (dialer::GlobalInterfaceFinder.Load()) return "finder not given back";
        return "";
      },
      {});
  EXPECT_SCENARIO(r);
}

TEST(TunListener, OptionErrorsComeBeforeAnythingIsMade) {
  // A null tunnel is enough, because each case fails while the options are parsed, before the
  // tunnel is used.
  auto tunnel = std::shared_ptr<api::Tunnel>();
  struct Case {
    std::function<void(config::Tun&)> set;
    const char* prefix;
  } cases[] = {
      {[](auto& t) { t.IncludeUIDRange = {"1000:"}; }, "parse include_uid_range: missing range end: 1000:"},
      {[](auto& t) { t.ExcludeDstPortRange = {"x:1"}; }, "parse exclude_dst_port_range: parse range start"},
      {[](auto& t) { t.ExcludeSrcPortRange = {"1:70000"}; }, "parse exclude_src_port_range: parse range end: "},
      {[](auto& t) { t.ExcludeMACAddress = {"zz"}; }, "parse exclude_mac_address: "},
      {[](auto& t) { t.DNSHijack = {"dns.example:53"}; }, "parse dns-hijack url error: "},
  };
  Loop loop;
  for (const auto& c : cases) {
    config::Tun t;
    c.set(t);
    auto l = Listener::New(loop.Executor(), tunnel, {}, t);
    ASSERT_FALSE(l);
    // Only the start of the message is compared, since some cases end in the parser's own detail.
    EXPECT_EQ(l.error().Message().rfind(c.prefix, 0), 0u) << l.error().Message();
  }
}

}  // namespace
}  // namespace zelk::listener::sing_tun
