/*
 * Runs the transparent listeners against real kernel diversion inside a network namespace, with a
 * fake tunnel that echoes and records what it is handed. A test first opens a listener on a free
 * port, then adds the firewall rule naming that port, and only then sends traffic. The checks
 * cover the recovered destination, the inbound address, the source of replies and the reuse of
 * reply sockets. The last test sets the socket options directly and needs root instead of a
 * namespace.
 */
#include "kernel/listener/tproxy/tproxy.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/common/testing/netns.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/listener/testing/udp_client.h"

namespace zelk::listener::tproxy {
namespace {

using namespace testing;

// Traffic of this namespace to 10.99.1.0/24 (the servers; the client is 10.99.0.1) is marked, routed to lo and diverted
// to the TProxy port on 127.0.0.1 (which needs route_localnet).
const std::vector<std::string> kSetup = {
    "sysctl -w net.ipv4.conf.all.route_localnet=1",
    "sysctl -w net.ipv4.conf.lo.route_localnet=1",
    "ip link set lo up",
    "ip addr add 10.99.0.1/32 dev lo",
    "ip route add 10.99.1.0/24 dev lo",
    "ip rule add fwmark 1 lookup 100",
    "ip route add local 0.0.0.0/0 dev lo table 100",
    "iptables -t mangle -A OUTPUT -d 10.99.1.0/24 -j MARK --set-mark 1",
};
// Undoes the marking and routing from the setup, and also the PREROUTING rule that Divert adds
// during a test.
const std::vector<std::string> kCleanup = {
    "iptables -t mangle -F OUTPUT",
    "iptables -t mangle -F PREROUTING",
    "ip rule del fwmark 1 lookup 100",
    "ip route flush table 100",
};

// Kept apart from the setup commands because the port is known only after the listener has been
// bound. The mark in the rule is the one the routing rule looks up, so diverted packets are
// delivered locally.
bool Divert(const zelk::testing::Runner& run, const char* proto, uint16_t port) {
  return run(
      fmt::format("iptables -t mangle -A PREROUTING -d 10.99.1.0/24 -p {} -j TPROXY "
                  "--on-ip 127.0.0.1 --on-port {} --tproxy-mark 1",
                  proto, port));
}

TEST(TProxyTest, TcpTargetIsTheDivertedDestination) {
  auto r = zelk::testing::RunInNetns(
      kSetup,
      [](const zelk::testing::Runner& run) -> std::string {
        Loop loop;
        auto ft = std::make_shared<FakeTunnel>(loop.Executor());
        // Port 0 lets the kernel choose, and the chosen port is read back from Address for the
        // firewall rule.
        auto l = New(loop.Executor(), "127.0.0.1:0", ft, {});
        if (!l) return l.error().Message();
        const uint16_t port = netio::ParseAddrPort("tcp", (*l)->Address())->port;
        if (!Divert(run, "tcp", port)) return "TPROXY rule failed";
        auto echoed = loop.Run(EchoOverTCP(*netio::ParseAddrPort("tcp", "10.99.1.7:443"), "hi"));
        if (echoed != "hi") return "echo: " + echoed;
        if (!ft->WaitTCP(1)) return "nothing handed over";
        auto rec = ft->TCPConns()[0];
        const auto& m = *rec.metadata;
        // The tunnel should receive the accepted socket itself, so that code working on raw
        // sockets can still reach it.
        if (!rec.rawSocket) return "the tunnel got a wrapper, not the kernel socket";
        if (m.RemoteAddress() != "10.99.1.7:443") return "target " + m.RemoteAddress();
        if (!m.InIP || m.InIP->to_string() != "127.0.0.1" || m.InPort != port)
          return "inbound address " + api::IPString(m.InIP);
        if (m.Type != api::Type::TProxy || m.InName != "DEFAULT-TPROXY") return "type or name " + m.InName;
        return "";
      },
      kCleanup);
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

TEST(TProxyTest, UdpRepliesComeFromTheOriginalDestination) {
  auto r = zelk::testing::RunInNetns(
      kSetup,
      [](const zelk::testing::Runner& run) -> std::string {
        Loop loop;
        auto ft = std::make_shared<FakeTunnel>(loop.Executor());
        auto l = NewUDP(loop.Strand(), "127.0.0.1:0", ft, {});
        if (!l) return l.error().Message();
        const uint16_t port = netio::ParseAddrPort("udp", (*l)->Address())->port;
        if (!Divert(run, "udp", port)) return "TPROXY rule failed";
        const auto server = *netio::ParseAddrPort("udp", "10.99.1.2:53");
        // The last value is the TOS byte the client sends: 0xB8 shifted right by two is 46, the
        // DSCP expected below.
        const UDPFrom client{"10.99.0.1", 40000, 0xB8};
        auto reply = UDPExchange(server, "q1", client);
        if (!reply)
          return fmt::format("first: {} ({} datagrams handed over; {})", reply.error().Message(),
                             ft->UDPPackets().size(), fmt::join(ft->WriteBackErrors(), ", "));
        if (reply->first != "q1" || reply->second != "10.99.1.2:53")
          return "first reply " + reply->first + " from " + reply->second;
        // Another server port: a second reply socket.
        auto other = UDPExchange(*netio::ParseAddrPort("udp", "10.99.1.2:54"), "q2", client);
        if (!other || other->second != "10.99.1.2:54") return "second server reply";
        // The same pair again: the connected reply socket now receives and answers it.
        auto again = UDPExchange(server, "q3", client);
        if (!again || again->first != "q3" || again->second != "10.99.1.2:53") return "repeated pair";
        // Three exchanges were made, so three datagrams must be recorded, the third of them
        // through the connected reply socket.
        if (!ft->WaitUDP(3)) return "datagrams missing";
        auto pkts = ft->UDPPackets();
        int sockets = 0;
        // Sockets are counted under the client's flow key, and returning true keeps the walk going
        // to the next one.
        ft->NatTable()->RangeForLocalConn(api::FlowKey(*netio::ParseAddrPort("udp", "10.99.0.1:40000")),
                                          [&](auto&, auto&) {
                                            ++sockets;
                                            return true;
                                          });
        // Three exchanges leave two sockets, one for port 53 and one for port 54. A third would
        // mean that the repeated pair did not reuse its socket.
        if (sockets != 2) return fmt::format("{} reply sockets", sockets);
        const auto& first = *pkts[0].metadata;
        if (first.DSCP != 46) return fmt::format("DSCP {}", first.DSCP);
        if (first.RemoteAddress() != "10.99.1.2:53" || first.SourceAddress() != "10.99.0.1:40000")
          return "first metadata " + first.RemoteAddress() + " from " + first.SourceAddress();
        // The repeated datagram takes the reply socket's read loop, so this shows that the target
        // and the additions survive on that path too.
        if (pkts[2].metadata->RemoteAddress() != "10.99.1.2:53" || pkts[2].metadata->InName != "DEFAULT-TPROXY")
          return "repeated pair metadata " + pkts[2].metadata->RemoteAddress();
        ft->EndFlows();  // the tunnel closes the reply sockets with the flow
        (void)(*l)->Close();
        return "";
      },
      kCleanup);
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

TEST(TProxyTest, TransparentOptionsFollowTheListenHost) {
  if (::geteuid() != 0) GTEST_SKIP() << "IP_TRANSPARENT needs CAP_NET_ADMIN (run as root)";
  // Returns whether the call succeeded and whether the IPv6 transparent option is on afterwards.
  // On an IPv4 socket the IPv6 query itself fails, which counts as off.
  auto check = [](int family, const std::string& addr) {
    int fd = ::socket(family, SOCK_DGRAM, 0);
    auto r = setsockopt(fd, addr);
    int v = 0;
    socklen_t l = sizeof v;
    const bool v6set = ::getsockopt(fd, SOL_IPV6, 75, &v, &l) == 0 && v == 1;
    ::close(fd);
    return std::pair{r.has_value(), v6set};
  };
  // An address without a host takes the IPv6 branch, so the IPv6 option must be set; the IPv4 host
  // on the next line must leave it out and still succeed.
  EXPECT_EQ(check(AF_INET6, ":7893"), std::pair(true, true));
  EXPECT_EQ(check(AF_INET, "127.0.0.1:7893"), std::pair(true, false));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // An address without a port is refused before any option is touched.
  EXPECT_FALSE(setsockopt(fd, "127.0.0.1"));
  ::close(fd);
}

}  // namespace
}  // namespace zelk::listener::tproxy
