/*
 * Runs the direct outbound against real sockets on the loopback interface and checks its options,
 * its loop detection and its choice of resolver. The traffic tests open a listener, dial it
 * through Direct, exchange bytes both ways, and then build metadata whose source is Direct's own
 * socket to see the next dial refused. They also change the source address and close the first
 * connection to see the refusal end. The resolver test needs no sockets: it swaps counting
 * resolvers into the global slots and compares lookups and resulting IPs.
 */
#include "kernel/adapter/outbound/direct.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outbound/test_support.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"

namespace zelk::outbound {
namespace {

namespace asio = boost::asio;
using testing::CountingResolver;
using testing::ResolverSlots;
using zelk::testing::RunTask;

netio::IPAddr AddrOf(const char* s) { return asio::ip::make_address(s); }
// Views the text without copying it, so the text has to outlive the write; the literals passed
// here do.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }
std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Source and inbound fields stay unset, so this metadata matches no recorded socket until a test
// fills in a source.
api::MetadataPtr To(const char* ip, uint16_t port, api::NetWork net = api::NetWork::TCP) {
  auto md = std::make_shared<api::Metadata>();
  md->NetWork = net;
  md->DstIP = AddrOf(ip);
  md->DstPort = port;
  return md;
}

TEST(DirectTest, BuiltInsDifferOnlyInNameAndKind) {
  auto d = NewDirect();
  auto c = NewCompatible();
  EXPECT_EQ(d->Name(), "DIRECT");
  EXPECT_EQ(c->Name(), "COMPATIBLE");
  EXPECT_EQ(nlohmann::json::parse(*d->MarshalJSON())["type"], "Direct");
  EXPECT_EQ(nlohmann::json::parse(*c->MarshalJSON())["type"], "Compatible");
  for (auto* a : {d.get(), c.get()}) {
    EXPECT_TRUE(a->SupportUDP());
    EXPECT_TRUE(a->IsL3Protocol(api::Metadata()));
    EXPECT_EQ(a->Addr(), "");
    // Holds only if DISABLE_LOOPBACK_DETECTOR is unset for the test run.
    EXPECT_NE(a->LoopBack(), nullptr);
  }
}

TEST(DirectTest, ConfiguredDirectTakesItsSocketOptionsButNoDialerProxy) {
  DirectOption o;
  o.Name = "lan";
  o.Interface = "lo";
  o.RoutingMark = 7;
  o.IPVersion = api::DNSPrefer::IPv4Only;
  o.DialerProxy = "elsewhere";
  o.ProviderName = "sub";
  auto d = NewDirectWithOption(o);
  EXPECT_EQ(d->Name(), "lan");
  EXPECT_EQ(d->ProxyInfo().ProviderName, "sub");
  // The name given above must not show up here, or the UI would report a proxy that is never used.
  EXPECT_EQ(d->ProxyInfo().DialerProxy, "");
  // Folds the option list into the settings a dial would work with; IPv4Only arrives there as
  // network 4.
  auto applied = dialer::applyOptions(d->DialOptions());
  EXPECT_EQ(applied.interfaceName, "lo");
  EXPECT_EQ(applied.routingMark, 7);
  EXPECT_EQ(applied.network, 4);
}

TEST(DirectTest, CarriesTcpAndRefusesItsOwnConnectionsComingBack) {
  RunTask([]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back below, so parallel runs don't
    // collide.
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(AddrOf("127.0.0.1"), 0));
    uint16_t port = acceptor.local_endpoint().port();
    auto direct = NewDirect();

    auto md = To("127.0.0.1", port);
    auto dialed = co_await direct->DialContext(Context::Background(), md);
    CO_ASSERT_TRUE(dialed);
    // The dial above can finish before this accept, since the system completes the handshake for a
    // listening socket. That is why one coroutine can play both sides in turn.
    auto [ec, sock] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    CO_ASSERT_TRUE(!ec);
    auto accepted = netio::NewTcpConn(std::move(sock));
    EXPECT_EQ((*dialed)->Chains(), api::Chain{"DIRECT"});
    EXPECT_EQ((*dialed)->RemoteDestination(), "127.0.0.1");

    CO_ASSERT_TRUE(co_await (*dialed)->Write(Bytes("ping")));
    std::array<std::byte, 4> buf{};
    CO_ASSERT_TRUE(co_await netio::ReadFull(*accepted, buf));
    EXPECT_EQ(Text(buf), "ping");
    CO_ASSERT_TRUE(co_await accepted->Write(Bytes("pong")));
    CO_ASSERT_TRUE(co_await netio::ReadFull(**dialed, buf));
    EXPECT_EQ(Text(buf), "pong");

    // The accepted connection is DIRECT's own coming back: dialling for it is refused.
    auto back = To("127.0.0.1", port);
    // Seen from the accepting side, the remote address is the local address of DIRECT's socket,
    // which is the one the detector remembers.
    netio::Addr src = accepted->RemoteAddr();
    back->SrcIP = AddrOf(("::ffff:" + src.Host()).c_str());  // mapped form matches too
    back->SrcPort = src.port;
    // Fills in the inbound side as well, so the metadata describes the whole accepted connection.
    back->InIP = AddrOf(accepted->LocalAddr().Host().c_str());
    back->InPort = accepted->LocalAddr().port;
    auto refused = co_await direct->DialContext(Context::Background(), back);
    CO_ASSERT_FALSE(refused);
    // The message names the destination of the refused dial, not its source.
    EXPECT_EQ(refused.error().Message(), "reject loopback connection to: 127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(loopback::IsReject(refused.error()));

    // The same port from another address is someone else.
    back->SrcIP = AddrOf("127.0.0.2");
    auto other = co_await direct->DialContext(Context::Background(), back);
    CO_ASSERT_TRUE(other);
    // Takes the second connection off the listener's queue. Its outcome isn't checked, as only the
    // dial matters here.
    auto [ec2, sock2] = co_await acceptor.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    (void)ec2;
    (void)(*other)->Close();

    // Once DIRECT's connection is closed its address is free again.
    (void)(*dialed)->Close();
    // The source that was refused before. Success now shows that Close took the address out of the
    // detector; an entry left behind would block whoever gets the port next.
    back->SrcIP = AddrOf("127.0.0.1");
    auto again = co_await direct->DialContext(Context::Background(), back);
    CO_ASSERT_TRUE(again);
    (void)(*again)->Close();
    (void)accepted->Close();
  });
}

TEST(DirectTest, CarriesUdpAndRefusesItsOwnPacketsComingBack) {
  RunTask([]() -> netio::Task<void> {
    // The server side is opened with the dialer itself, not through DIRECT, so its port is unknown
    // to the detector under test.
    auto server = co_await dialer::ListenPacket(Context(), "udp", "127.0.0.1:0", {});
    CO_ASSERT_TRUE(server);
    netio::Addr at = (*server)->LocalAddr();
    auto direct = NewDirect();
    auto md = To("127.0.0.1", at.port, api::NetWork::UDP);
    auto pc = co_await direct->ListenPacketContext(Context::Background(), md);
    CO_ASSERT_TRUE(pc);
    CO_ASSERT_TRUE(co_await (*pc)->WriteTo(Bytes("ping"), at));
    std::array<std::byte, 64> buf{};
    auto got = co_await (*server)->ReadFrom(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(Text(std::span(buf).first(got->n)), "ping");
    // `from` is DIRECT's socket as the server sees it: the target for the reply here, and further
    // down the source of the packet that comes back.
    CO_ASSERT_TRUE(co_await (*server)->WriteTo(Bytes("pong"), got->from));
    auto back = co_await (*pc)->WaitReadFrom();
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(Text(back->Data.Bytes()), "pong");
    EXPECT_EQ(back->From.port, at.port);

    // A packet from DIRECT's own port on this machine is refused; from another host it is not.
    auto loop = To("127.0.0.1", at.port, api::NetWork::UDP);
    // DIRECT's UDP socket is opened without a local address, so the source here is a loopback
    // address combined with the socket's port.
    loop->SrcIP = AddrOf("127.0.0.1");
    loop->SrcPort = got->from.port;
    auto refused = co_await direct->ListenPacketContext(Context::Background(), loop);
    CO_ASSERT_FALSE(refused);
    EXPECT_TRUE(loopback::IsReject(refused.error()));
    loop->SrcIP = AddrOf("192.0.2.10");
    auto remote = co_await direct->ListenPacketContext(Context::Background(), loop);
    CO_ASSERT_TRUE(remote);
    (void)(*remote)->Close();

    (void)(*pc)->Close();
    // Same source and port as in the refused case; only the close in between makes the difference.
    loop->SrcIP = AddrOf("127.0.0.1");
    auto after = co_await direct->ListenPacketContext(Context::Background(), loop);
    CO_ASSERT_TRUE(after);
    (void)(*after)->Close();
    (void)(*server)->Close();
  });
}

TEST(DirectTest, WithoutDetectorNothingIsChecked) {
  RunTask([]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(AddrOf("127.0.0.1"), 0));
    uint16_t port = acceptor.local_endpoint().port();
    BaseOption o;
    o.Name = "DIRECT";
    o.UDP = true;
    // Built by hand, because NewDirect goes through NewDetector. A null detector is a valid state,
    // and both dial methods test for it.
    auto direct = std::make_shared<Direct>(o, nullptr);
    auto first = co_await direct->DialContext(Context::Background(), To("127.0.0.1", port));
    CO_ASSERT_TRUE(first);
    auto loop = To("127.0.0.1", port);
    netio::Addr local = (*first)->LocalAddr();
    // A connected TCP socket has a local IP, so the optional can be read without a check.
    loop->SrcIP = *local.ip;
    loop->SrcPort = local.port;
    // This source is the still open first connection, which a detector would refuse. Nothing
    // accepts either connection; the listener's queue is enough for both dials to succeed.
    auto second = co_await direct->DialContext(Context::Background(), loop);
    CO_ASSERT_TRUE(second);
    (void)(*first)->Close();
    (void)(*second)->Close();
  });
}

TEST(LoopbackSwitchTest, ReadsTheBooleanTexts) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(loopback::ParseSwitch(on)) << on;
  // Other texts count as off instead of being an error, so "yes" and "on" don't switch anything
  // on.
  for (const char* off : {"0", "f", "false", "yes", "on", ""}) EXPECT_FALSE(loopback::ParseSwitch(off)) << off;
}

TEST(DirectTest, ResolveUDPFollowsTheDirectNameServers) {
  auto main = std::make_shared<CountingResolver>(std::vector{AddrOf("192.0.2.1")});
  auto direct_ns = std::make_shared<CountingResolver>(std::vector{AddrOf("198.51.100.2")});
  auto direct = NewDirect();
  {
    // Both slots hold the same object, and that identity is what ResolveUDP compares. The IP is
    // kept without a lookup even though a host is set.
    ResolverSlots same(main, main);  // no direct name servers
    auto md = To("203.0.113.9", 53, api::NetWork::UDP);
    md->Host = "example.com";
    ASSERT_TRUE(RunTask([&]() { return direct->ResolveUDP(Context::Background(), md); }));
    EXPECT_EQ(main->lookups, 0);
    EXPECT_EQ(api::IPString(md->DstIP), "203.0.113.9");
  }
  {
    ResolverSlots separate(main, direct_ns);
    auto md = To("203.0.113.9", 53, api::NetWork::UDP);
    md->Host = "example.com";
    ASSERT_TRUE(RunTask([&]() { return direct->ResolveUDP(Context::Background(), md); }));
    // The IP was there already, yet the direct resolver is asked once and its answer replaces
    // 203.0.113.9.
    EXPECT_EQ(direct_ns->lookups, 1);
    EXPECT_EQ(api::IPString(md->DstIP), "198.51.100.2");

    auto nohost = std::make_shared<api::Metadata>();
    ASSERT_TRUE(RunTask([&]() { return direct->ResolveUDP(Context::Background(), nohost); }));
    // Still the one lookup from before: without a host ResolveUDP succeeds, asks nobody and leaves
    // the IP empty.
    EXPECT_EQ(direct_ns->lookups, 1);
    EXPECT_FALSE(nohost->DstIP);
  }
}

}  // namespace
}  // namespace zelk::outbound
