// The DNS listener on every address (0.0.0.0, the default patch's value) answers another host
// only as the proxy ports would: not at all while LAN access is off, and then only peers of
// lan-allowed-ips that lan-disallowed-ips does not name. The other host is a network namespace
// of this test behind a veth pair; the queries go out with dig over UDP and TCP.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "kernel/common/testing/command_output.h"
#include "kernel/common/testing/loopback_port.h"
#include "tests/core/core_session.h"

namespace zelk::testing {
namespace {

using namespace std::chrono_literals;

// The command's output without its trailing line feeds.
std::string Printed(const std::string& cmd) {
  std::string out = CommandOutput(cmd + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A namespace "zd<pid>" with 10.211.0.2, reached from here over 10.211.0.1.
class OtherHost {
 public:
  OtherHost() : ns_("zd" + std::to_string(::getpid())), here_("zdh" + std::to_string(::getpid() % 100000)) {
    const std::string there = "zdn" + std::to_string(::getpid() % 100000);
    ok_ = std::system(("ip netns add " + ns_ + " && ip link add " + here_ + " type veth peer name " + there +
                       " && ip link set " + there + " netns " + ns_ + " && ip addr add 10.211.0.1/24 dev " + here_ +
                       " && ip link set " + here_ + " up && ip netns exec " + ns_ + " ip addr add 10.211.0.2/24 dev " +
                       there + " && ip netns exec " + ns_ + " ip link set " + there + " up && ip netns exec " + ns_ +
                       " ip link set lo up >/dev/null 2>&1")
                          .c_str()) == 0;
  }
  ~OtherHost() {
    (void)std::system(("ip link del " + here_ + " >/dev/null 2>&1; ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
  }
  bool ok() const { return ok_; }
  // True once dig gets the name's A record from the server at addr:port. It asks again for
  // up to 30 s: a core under the sanitizers on a loaded machine may answer later than a
  // try's seconds.
  bool Answered(const std::string& addr, int port, bool tcp, bool fromHere = false) const {
    for (int i = 0; i < 10; ++i) {
      if (Query(addr, port, tcp, fromHere) == "10.9.9.9") return true;
    }
    return false;
  }
  // True when one query gets no answer within its 3 s.
  bool Unanswered(const std::string& addr, int port, bool tcp) const { return Query(addr, port, tcp) != "10.9.9.9"; }
  // What dig prints for the name's A record (the address, or its error).
  std::string Query(const std::string& addr, int port, bool tcp, bool fromHere = false) const {
    const std::string dig = "dig +short +tries=1 +time=3 " + std::string(tcp ? "+tcp " : "+notcp ") + "-p " +
                            std::to_string(port) + " @" + addr + " probe.test A";
    return Printed(fromHere ? dig : "ip netns exec " + ns_ + " " + dig);
  }

 private:
  std::string ns_, here_;
  bool ok_ = false;
};

TEST(DnsLan, TheDnsListenerAnswersOtherHostsOnlyAsTheProxyPortsWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (Printed("command -v dig").empty()) GTEST_SKIP() << "dig (bind9-dnsutils) is not installed";
  OtherHost other;
  if (!other.ok()) GTEST_SKIP() << "cannot make a network namespace with a veth pair";
  const int port = FreeLoopbackPort();
  CoreSession core;
  core.WriteConfig(MixedPortConfig(0,
                                   "lan-allowed-ips: [0.0.0.0/0, '::/0']\nhosts: {probe.test: 10.9.9.9}\n"
                                   "dns:\n  enable: true\n  listen: 0.0.0.0:" +
                                       std::to_string(port) + "\n  use-hosts: true\n  nameserver: [127.0.0.1:9]\n"));
  ASSERT_EQ(core.InitAndSetup(), "");
  core.Result("startListener");  // the proxy runs, as the UI starts it
  ASSERT_TRUE(other.Answered("127.0.0.1", port, false, true)) << other.Query("127.0.0.1", port, false, true);

  // LAN access off (the default patch): the other host gets no answer.
  for (bool tcp : {false, true}) EXPECT_TRUE(other.Unanswered("10.211.0.1", port, tcp)) << (tcp ? "TCP" : "UDP");
  EXPECT_TRUE(other.Answered("127.0.0.1", port, true, true)) << "this machine over TCP";

  // LAN access on: answered.
  core.Result("updateConfig", {{"allow-lan", true}});
  for (bool tcp : {false, true}) {
    EXPECT_TRUE(other.Answered("10.211.0.1", port, tcp))
        << (tcp ? "TCP: " : "UDP: ") << other.Query("10.211.0.1", port, tcp);
  }

  // On, but the host's address disallowed: no answer again.
  core.WriteConfig(
      "mixed-port: 0\nallow-lan: true\nmode: rule\nlan-disallowed-ips: [10.211.0.0/24]\n"
      "hosts: {probe.test: 10.9.9.9}\ndns:\n  enable: true\n  listen: 0.0.0.0:" +
      std::to_string(port) + "\n  use-hosts: true\n  nameserver: [127.0.0.1:9]\n");
  ASSERT_EQ(core.Result("setupConfig", nlohmann::json::object()), "");
  core.Result("startListener");
  for (bool tcp : {false, true}) EXPECT_TRUE(other.Unanswered("10.211.0.1", port, tcp)) << (tcp ? "TCP" : "UDP");
}

}  // namespace
}  // namespace zelk::testing
