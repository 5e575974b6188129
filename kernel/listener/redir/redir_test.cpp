/*
 * Real iptables rules in a network namespace check that a redirected connection reaches the tunnel
 * with its earlier destination, and that an unredirected one does not reach it. The scenario
 * returns an empty string for success and a description of the first failed step otherwise, which
 * the test then compares with "". A second, plain test covers connections that are not TCP.
 */
#include "kernel/listener/redir/redir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/testing/netns.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/listener/testing/udp_client.h"

namespace zelk::listener::redir {
namespace {

using namespace testing;

TEST(RedirTest, RedirectedConnectionsCarryTheirOriginalDestination) {
  auto r = zelk::testing::RunInNetns(
      {"ip link set lo up", "ip addr add 10.99.0.1/32 dev lo", "ip route add 10.99.0.0/24 dev lo"},
      [](const zelk::testing::Runner& run) -> std::string {
        Loop loop;
        auto ft = std::make_shared<FakeTunnel>(loop.Executor());
        auto l = New(loop.Executor(), "127.0.0.1:0", ft, {});
        if (!l) return l.error().Message();
        // Port 0 leaves the choice to the system, so the rule can be written only after the
        // listener is bound.
        const uint16_t port = netio::ParseAddrPort("tcp", (*l)->Address())->port;
        if (!run(fmt::format("iptables -t nat -A OUTPUT -p tcp -d 10.99.0.2 --dport 80 "
                             "-j REDIRECT --to-ports {}",
                             port)) ||
            false)
          return "iptables rules failed";
        auto echoed = loop.Run(EchoOverTCP(*netio::ParseAddrPort("tcp", "10.99.0.2:80"), "ping"));
        if (echoed != "ping") return "redirected echo: " + echoed;
        if (!ft->WaitTCP(1)) return "no connection reached the tunnel";
        auto rec = ft->TCPConns()[0];
        const auto& m = *rec.metadata;
        if (!rec.rawSocket) return "the tunnel got a wrapper, not the kernel socket";
        // The name comes from the empty additions given to New, the address and port from before
        // the redirect.
        if (m.Type != api::Type::Redir || m.InName != "DEFAULT-REDIR" || !m.DstIP ||
            m.DstIP->to_string() != "10.99.0.2" || m.DstPort != 80)
          return "metadata: " + m.RemoteAddress() + " " + m.InName;
        // A second listener that nothing redirects to, its traffic untracked: connection
        // tracking knows no original destination, so the connection is closed without a byte.
        auto plain = New(loop.Executor(), "127.0.0.1:0", ft, {});
        if (!plain) return plain.error().Message();
        const uint16_t q = netio::ParseAddrPort("tcp", (*plain)->Address())->port;
        // Both ends are local, so requests and replies both pass OUTPUT. One rule matches the
        // listener's port as destination, the other as source, which keeps both directions
        // untracked.
        if (!run(fmt::format("iptables -t raw -A OUTPUT -p tcp --dport {} -j NOTRACK", q)) ||
            !run(fmt::format("iptables -t raw -A OUTPUT -p tcp --sport {} -j NOTRACK", q)))
          return "iptables raw rules failed";
        auto direct = loop.Run(EchoOverTCP(*netio::ParseAddrPort("tcp", (*plain)->Address()), "x"));
        if (!direct.empty()) return "unredirected connection got: " + direct;
        // The count is still 1 from the redirected connection above.
        if (ft->TCPConns().size() != 1) return "unredirected connection reached the tunnel";
        (void)(*l)->Close();
        return "";
      },
      {"iptables -t nat -F OUTPUT", "iptables -t raw -F OUTPUT"});
  // A skipped run carries its reason in r.error, so this test must precede the comparison with "".
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

TEST(RedirTest, OnlyTcpConnectionsQualify) {
  // The pipe has no TCP socket behind it, so the first check refuses it before any descriptor is
  // requested.
  auto pipe = deadline::Pipe();
  EXPECT_EQ(parserPacket(pipe.first).error().Message(), "only work with TCP connection");
}

}  // namespace
}  // namespace zelk::listener::redir
