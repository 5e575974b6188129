// UDP end to end against this kernel's VLESS server side: in the packet-address mode the
// request names the marker host and every datagram carries its peer both ways; in XUDP (the
// default) a destination given by name travels as the IP it resolved to.
#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/test_support.h"
#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vless/server.h"
#include "kernel/transport/vmess/codec/xudp.h"

namespace zelk::outbound::vless {
namespace {

using namespace testsupport;

// Answers each datagram with itself, so it comes back from the peer it was sent to.
netio::Task<void> ReflectPacketAddrOn(netio::ConnPtr conn, std::shared_ptr<std::string> seen) {
  // Any user id is accepted, as these tests look at the destination and the framing only.
  auto req = co_await zelk::vless::ReadRequest(conn, [](const utils::UUID&) { return true; });
  if (!req) co_return;
  *seen = socks5::String(zelk::vless::ToSocksAddr(req->Dst)) + (req->Dst.UDP ? " udp" : " tcp");
  auto down = zelk::vless::NewServerConn(conn, *req);
  if (!down) co_return;
  // The empty address here and in WriteTo does no harm to the test, because the real peer sits
  // inside the payload. Echoing the bytes untouched sends the encoded peer back along with the
  // data.
  auto pc = std::make_shared<zelk::vless::PacketConn>(*down, netio::Addr());
  for (;;) {
    auto d = co_await pc->WaitReadFrom();
    if (!d || !co_await pc->WriteTo(d->data.Bytes(), netio::Addr())) co_return;
  }
}

// Serves a single connection and then returns. The test's two peers therefore have to share one
// stream; a second connection would find nobody to answer it.
netio::Task<void> ReflectPacketAddr(std::shared_ptr<netio::TcpListener> ln, std::shared_ptr<std::string> seen) {
  auto a = co_await ln->Accept();
  if (!a) co_return;
  co_await boost::asio::co_spawn(a->executor, ReflectPacketAddrOn(a->conn, seen), boost::asio::use_awaitable);
}

// Sends to an IPv4 and an IPv6 peer over one packet connection and expects each answer to name the
// peer it was sent to, even though the connection was opened for the first peer only.
TEST(VlessPacketAddrServer, DatagramsNameTheirPeers) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, LoopbackAt(0));
    CO_ASSERT_TRUE(ln);
    auto seen = std::make_shared<std::string>();
    boost::asio::co_spawn(ex, ReflectPacketAddr(*ln, seen), boost::asio::detached);
    auto adapter = BuildVlessEntry("udp: true, packet-addr: true, port: " + std::to_string((*ln)->LocalAddr().port));
    CO_ASSERT_TRUE(adapter);
    auto first = *netio::ParseAddrPort("udp", "192.0.2.7:53");
    auto pc = co_await (*adapter)->ListenPacketContext(Context(), Destination(first, api::NetWork::UDP));
    CO_ASSERT_TRUE(pc);
    for (const char* peer : {"192.0.2.7:53", "[2001:db8::9]:5353"}) {
      auto to = *netio::ParseAddrPort("udp", peer);
      std::string msg = std::string("to ") + peer;
      CO_ASSERT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(msg)), to));
      std::array<std::byte, 128> buf;
      auto back = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), back->n), msg);
      EXPECT_EQ(back->from, to);
    }
    EXPECT_EQ(*seen, "sp.packet-addr.v2fly.arpa:443 udp");
    (void)(*pc)->Close();
    (void)(*ln)->Close();
  });
}

// Reads the request and the first XUDP frame; records the command and the frame's address.
netio::Task<void> ReadFirstXUDPFrame(std::shared_ptr<netio::TcpListener> ln, std::shared_ptr<std::string> seen) {
  auto a = co_await ln->Accept();
  if (!a) co_return;
  co_await boost::asio::co_spawn(
      a->executor,
      [conn = a->conn, seen]() -> netio::Task<void> {
        auto req = co_await zelk::vless::ReadRequest(conn, [](const utils::UUID&) { return true; });
        if (!req) co_return;
        std::array<std::byte, 2> len;
        if (!co_await netio::ReadFull(*conn, len)) co_return;
        // The two length bytes are big-endian and count the metadata that follows: 0x00 0x0c means
        // 12 bytes.
        std::vector<std::byte> meta(size_t(len[0]) << 8 | size_t(len[1]));
        if (!co_await netio::ReadFull(*conn, meta)) co_return;
        auto m = vmess::codec::DecodeXUDPMeta(meta);
        // Without a decoded address nothing is recorded, so the test's comparison fails on an
        // empty string.
        if (!m || !m->addr) co_return;
        *seen = std::to_string(req->Command) + " " + m->addr->String();
        (void)conn->Close();
      },
      boost::asio::use_awaitable);
}

TEST(VlessXUDPServer, NamedDestinationTravelsAsItsIP) {
  // The same counting resolver fills both slots, so a lookup through either one is counted, and
  // the name resolves to a fixed address without a real DNS query.
  auto resolver = std::make_shared<outbound::testing::CountingResolver>(
      std::vector<resolver::IPAddr>{*netio::ParseIP("192.0.2.44")});
  outbound::testing::ResolverSlots slots(resolver, resolver);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, LoopbackAt(0));
    CO_ASSERT_TRUE(ln);
    auto seen = std::make_shared<std::string>();
    boost::asio::co_spawn(ex, ReadFirstXUDPFrame(*ln, seen), boost::asio::detached);
    auto adapter = BuildVlessEntry("udp: true, port: " + std::to_string((*ln)->LocalAddr().port));
    CO_ASSERT_TRUE(adapter);
    // The metadata starts with a name and no IP, which makes the adapter resolve it while opening
    // the packet connection.
    auto md = std::make_shared<api::Metadata>();
    md->NetWork = api::NetWork::UDP;
    md->Host = "dns.example.test";
    md->DstPort = 53;
    auto pc = co_await (*adapter)->ListenPacketContext(Context(), md);
    CO_ASSERT_TRUE(pc);
    std::string_view q = "query";
    // UDPAddr() is read only now because the IP is filled in during the open; the adapter works on
    // this same shared metadata object.
    CO_ASSERT_TRUE(co_await (*pc)->WriteTo(std::as_bytes(std::span(q)), *md->UDPAddr()));
    std::array<std::byte, 16> buf;
    (void)co_await (*pc)->ReadFrom(buf);  // ends when the server closes
    // Command 3 is the VLESS mux command, which carries XUDP. The address is the resolved IP with
    // the port kept, not dns.example.test.
    EXPECT_EQ(*seen, "3 192.0.2.44:53");
    // One lookup covers the whole exchange: the open resolves the name and the write does not
    // resolve it again.
    EXPECT_EQ(resolver->lookups.load(), 1);
    (void)(*pc)->Close();
    (void)(*ln)->Close();
  });
}

}  // namespace
}  // namespace zelk::outbound::vless
