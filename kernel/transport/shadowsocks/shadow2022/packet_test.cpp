/*
 * Runs the client and server packet connections over loopback UDP sockets, once per entry of
 * cases::kMethods, and tests the identity header and the replay window on their own. Where a test
 * needs the sealed bytes, a raw socket takes the peer's place and the test passes the captured
 * datagram on unchanged, cut short or with one bit flipped. Keys and clock sit in the method
 * object, so a client built on another one has a wrong key or time. Writes and reads are paired,
 * because a datagram left unread would turn up in the next read.
 */
#include "kernel/transport/shadowsocks/shadow2022/packet.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/blake3/blake3.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/shadow2022/test_methods.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::shadow2022 {
namespace {

netio::PacketConnPtr LoopbackUdp(const boost::asio::any_io_executor& ex) {
  using boost::asio::ip::udp;
  udp::socket s(ex);
  s.open(udp::v4());
  s.bind({boost::asio::ip::address_v4::loopback(), 0});
  return netio::NewUdpConn(std::move(s));
}

// Builds what WriteTo expects and ReadFrom returns. An IPv4 SOCKS address takes 1 + 4 + 2 = 7
// bytes, so Datagram("query") has 12.
std::vector<std::byte> Datagram(std::string_view payload) {
  auto d = *socks5::ParseAddr("9.9.9.9:53");
  auto p = net::testconn::AsBytes(payload);
  d.insert(d.end(), p.begin(), p.end());
  return d;
}

class Packet2022 : public ::testing::TestWithParam<cases::MethodCase> {};

TEST_P(Packet2022, RoundTripAndRefusals) {
  auto m = cases::FixedMethod(GetParam());
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto raw = LoopbackUdp(ex);  // sees the client's wire bytes
    auto client = NewClientPacketConn(LoopbackUdp(ex), m);
    auto server = NewServerPacketConn(LoopbackUdp(ex), m);
    auto query = Datagram("query");
    CO_ASSERT_TRUE(co_await client->WriteTo(query, raw->LocalAddr()));
    std::vector<std::byte> wire(65536);
    auto got = co_await raw->ReadFrom(wire);
    CO_ASSERT_TRUE(got);
    wire.resize(got->n);

    // The genuine packet opens; the same bytes again are a replay.
    CO_ASSERT_TRUE(co_await raw->WriteTo(wire, server->LocalAddr()));
    std::vector<std::byte> buf(65536);
    auto in = co_await server->ReadFrom(buf);
    CO_ASSERT_TRUE(in);
    EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + long(in->n)), query);
    CO_ASSERT_TRUE(co_await raw->WriteTo(wire, server->LocalAddr()));
    auto again = co_await server->ReadFrom(buf);
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "shadowsocks 2022: packet replayed");

    // Truncated and flipped packets fail one by one; the server keeps serving.
    for (size_t cut : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(40), wire.size() - 1}) {
      // An empty UDP datagram is still delivered, so the cut of 0 gives the server something to
      // refuse. For AES, 15 is one byte short of the separate header and 16 is that header with no
      // body; the last cut takes a byte off the tag.
      CO_ASSERT_TRUE(co_await raw->WriteTo(std::span(wire).first(cut), server->LocalAddr()));
      EXPECT_FALSE(co_await server->ReadFrom(buf)) << cut;
    }
    for (size_t at = 0; at < wire.size(); at += 9) {
      auto bad = wire;
      bad[at] ^= std::byte{0x20};
      CO_ASSERT_TRUE(co_await raw->WriteTo(bad, server->LocalAddr()));
      EXPECT_FALSE(co_await server->ReadFrom(buf)) << at;
    }

    // The server answers into the client's session; the client reads it zero-copy.
    auto reply = Datagram("answer");
    // raw forwarded the client's bytes, so in->from is raw's address and the sealed answer arrives
    // there, not at the client.
    CO_ASSERT_TRUE(co_await server->WriteTo(reply, in->from));
    std::vector<std::byte> rwire(65536);
    auto r = co_await raw->ReadFrom(rwire);
    CO_ASSERT_TRUE(r);
    rwire.resize(r->n);
    // The client has not written to this socket's address, yet the reply is expected to open:
    // session and key decide, not the sender.
    auto fake = LoopbackUdp(ex);
    // Deliver it to the client from "the server" twice: once accepted, then a replay.
    CO_ASSERT_TRUE(co_await fake->WriteTo(rwire, client->LocalAddr()));
    auto d = co_await client->WaitReadFrom();
    CO_ASSERT_TRUE(d);
    auto bytes = d->data.Bytes();
    EXPECT_EQ(std::vector<std::byte>(bytes.begin(), bytes.end()), reply);
    CO_ASSERT_TRUE(co_await fake->WriteTo(rwire, client->LocalAddr()));
    auto dup = co_await client->WaitReadFrom();
    CO_ASSERT_FALSE(dup);

    // A client with another key, or off the clock, is not served.
    for (auto other : {cases::FixedMethod(GetParam(), cases::kTestNow, std::byte{6}),
                       cases::FixedMethod(GetParam(), cases::kTestNow - 31)}) {
      auto stranger = NewClientPacketConn(LoopbackUdp(ex), other);
      CO_ASSERT_TRUE(co_await stranger->WriteTo(query, server->LocalAddr()));
      EXPECT_FALSE(co_await server->ReadFrom(buf));
    }
    // A second client's packets still open.
    auto second = NewClientPacketConn(LoopbackUdp(ex), m);
    // This session starts at packet id 0, which the first client has used too; it passes because
    // the server keeps a window per session.
    CO_ASSERT_TRUE(co_await second->WriteTo(query, server->LocalAddr()));
    EXPECT_TRUE(co_await server->ReadFrom(buf));
    (void)raw->Close();
    (void)fake->Close();
  });
}

TEST_P(Packet2022, WholeRoundTripOverSockets) {
  auto m = cases::FixedMethod(GetParam());
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = NewClientPacketConn(LoopbackUdp(ex), m);
    auto server = NewServerPacketConn(LoopbackUdp(ex), m);
    for (int i = 0; i < 3; ++i) {
      auto q = Datagram(std::string(1000 + i, 'q'));
      CO_ASSERT_TRUE(co_await client->WriteTo(q, server->LocalAddr()));
      auto in = co_await server->WaitReadFrom();
      CO_ASSERT_TRUE(in);
      auto got = in->data.Bytes();
      EXPECT_EQ(std::vector<std::byte>(got.begin(), got.end()), q);
      auto a = Datagram(std::string(500 + i, 'a'));
      CO_ASSERT_TRUE(co_await server->WriteTo(a, in->from));
      std::vector<std::byte> buf(4096);
      auto back = co_await client->ReadFrom(buf);
      CO_ASSERT_TRUE(back);
      EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + long(back->n)), a);
    }
    auto nowhere = *netio::ParseAddrPort("udp", "127.0.0.1:9");
    // No packet came from this address, so there is no session to seal the reply in.
    EXPECT_FALSE(co_await server->WriteTo(Datagram("x"), nowhere));
    // The first byte, 7, is no SOCKS address type (1, 3 or 4), so the client has no destination
    // and refuses.
    EXPECT_FALSE(co_await client->WriteTo(net::testconn::AsBytes("\x07no address"), server->LocalAddr()));
  });
}

INSTANTIATE_TEST_SUITE_P(Methods, Packet2022, ::testing::ValuesIn(cases::kMethods),
                         [](const auto& info) { return cases::CaseName(info.param); });

TEST(Packet2022Identity, SeparateHeaderUnderTheIdentityKeyThenTheMaskedUserKeyHash) {
  // The last key is the user's, the one before it an identity key. The test undoes the client's
  // layout by hand: bytes 0-15 separate header, 16-31 identity header, then the body and its tag.
  std::vector<std::byte> ipsk(32, std::byte{0x41}), upsk(32, std::byte{0x42});
  auto m = std::make_shared<const Method>(Family::kAesGcm, 32, std::vector<std::vector<std::byte>>{ipsk, upsk},
                                          Clock([] { return cases::kTestNow; }));
  testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto raw = LoopbackUdp(ex);
    auto client = NewClientPacketConn(LoopbackUdp(ex), m);
    CO_ASSERT_TRUE(co_await client->WriteTo(Datagram("q"), raw->LocalAddr()));
    std::vector<std::byte> wire(2048);
    auto got = co_await raw->ReadFrom(wire);
    CO_ASSERT_TRUE(got);
    AesBlock first(ipsk);
    std::byte header[16], identity[16];
    first.Decrypt(wire.data(), header);
    EXPECT_EQ(GetBE64(header), client->SessionId());
    EXPECT_EQ(GetBE64(header + 8), 0u);
    // The identity header is the user key's 16-byte hash XORed with the plain separate header,
    // then encrypted under the identity key. Undoing it therefore decrypts first and XORs second.
    first.Decrypt(wire.data() + 16, identity);
    auto want = blake3::Hash(upsk, 16);
    for (int i = 0; i < 16; ++i) identity[i] ^= header[i];
    EXPECT_EQ(std::vector<std::byte>(identity, identity + 16), want);
    // The body behind it is sealed with the user key's session subkey.
    auto aead = *m->SessionAEAD(upsk, std::span(header, 8));
    auto sealed = std::span(wire).subspan(32, got->n - 32);
    // The nonce is header bytes 4 to 15: the last four bytes of the session id and the whole
    // packet id.
    EXPECT_TRUE(aead->Open(std::span(header + 4, 12), sealed));
    (void)raw->Close();
  });
}

TEST(ReplayWindow2022, AcceptsEachIdOnceInsideTheWindow) {
  ReplayWindow w;
  EXPECT_TRUE(w.Accept(10));
  EXPECT_FALSE(w.Accept(10));
  EXPECT_TRUE(w.Accept(5));
  EXPECT_FALSE(w.Accept(5));
  // The top moves to 200, which leaves 137 to 200 open: 136 is refused although it was not seen
  // before, 137 is the oldest id still taken, and 199 passes late.
  EXPECT_TRUE(w.Accept(200));
  EXPECT_FALSE(w.Accept(200 - ReplayWindow::kSize));
  EXPECT_TRUE(w.Accept(200 - ReplayWindow::kSize + 1));
  EXPECT_TRUE(w.Accept(199));
  EXPECT_FALSE(w.Accept(199));
}

}  // namespace
}  // namespace zelk::shadow2022
