/*
 * Drives the TCP and UDP port forwards end to end over loopback, with a fake tunnel in place of
 * the real one. Each test opens a forward on port 0, talks to it with a real client and compares
 * the answer, then waits until the fake has recorded the flow before reading the metadata that the
 * forward attached to it.
 */
#include "kernel/listener/tunnel/tunnel.h"

#include <gtest/gtest.h>

#include "kernel/common/netio/tcp.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/listener/testing/udp_client.h"

namespace zelk::listener::tunnel {
namespace {

using testing::FakeTunnel;
using testing::Loop;

TEST(PortForwardTest, TcpCarriesTargetProxyAndARawSocket) {
  Loop loop;
  auto ft = std::make_shared<FakeTunnel>(loop.Executor());
  inbound::ListenConfig lc(loop.Executor(), 0);
  // A target without a port is refused by New itself, so this call leaves no listener to close.
  EXPECT_EQ(New("127.0.0.1:0", "nope", "", lc, ft, {}).error().Message(), "invalid target address nope");
  auto l = New("127.0.0.1:0", "example.com:443", "DIRECT", lc, ft, {inbound::WithInName("fw")});
  ASSERT_TRUE(l) << l.error().Message();
  // RawAddress keeps the requested text with port 0, while Address carries the port the system
  // chose, so clients have to dial Address.
  EXPECT_EQ((*l)->RawAddress(), "127.0.0.1:0");
  auto echoed = loop.Run(testing::EchoOverTCP(*netio::ParseAddrPort("tcp", (*l)->Address()), "ping"));
  EXPECT_EQ(echoed, "ping");
  ASSERT_TRUE(ft->WaitTCP(1));
  // Index 0 exists only once the fake has recorded a connection, hence the fatal wait before it.
  auto rec = ft->TCPConns()[0];
  EXPECT_TRUE(rec.rawSocket);
  EXPECT_EQ(rec.metadata->Type, api::Type::Tunnel);
  EXPECT_EQ(rec.metadata->Host, "example.com");
  EXPECT_EQ(rec.metadata->DstPort, 443);
  EXPECT_EQ(rec.metadata->SpecialProxy, "DIRECT");
  EXPECT_EQ(rec.metadata->InName, "fw");
  EXPECT_EQ(rec.metadata->InPort, (*netio::ParseAddrPort("tcp", (*l)->Address())).port);
  (void)(*l)->Close();
}

TEST(PortForwardTest, UdpAnswersTheSenderFromItsOwnSocket) {
  Loop loop;
  auto ft = std::make_shared<FakeTunnel>(loop.Executor());
  // The config takes a strand here, unlike in the TCP test, because a UDP forward's socket and its
  // read task share one.
  inbound::ListenConfig lc(loop.Strand(), 0);
  auto pc = NewUDP("127.0.0.1:0", "8.8.8.8:53", "", lc, ft, {});
  ASSERT_TRUE(pc) << pc.error().Message();
  const auto at = *netio::ParseAddrPort("udp", (*pc)->Address());
  // The fake answers "from" 8.8.8.8:53; the reply still comes from the forward's port.
  auto reply = testing::UDPExchange(at, "dns?");
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->first, "dns?");
  EXPECT_EQ(reply->second, at.String());
  ASSERT_TRUE(ft->WaitUDP(1));
  auto m = ft->UDPPackets()[0].metadata;
  EXPECT_EQ(m->Type, api::Type::Tunnel);
  EXPECT_EQ(m->DstIP->to_string(), "8.8.8.8");
  EXPECT_TRUE(m->SpecialProxy.empty());
  EXPECT_EQ(m->InPort, at.port);
  (void)(*pc)->Close();
}

}  // namespace
}  // namespace zelk::listener::tunnel
