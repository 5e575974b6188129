// The AEAD methods no Debian server speaks (Rabbit with Poly1305, AES-GCM-SIV, AEGIS, AEZ,
// Deoxys-II, LEA-GCM, Ascon) through the outbound into our own server side of the cipher
// library: a TCP stream to a named destination and UDP datagrams, each echoed back.
#include "kernel/adapter/outbound/shadowsocks/test_support.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

// The server side of one stream: the request address, then an echo.
netio::Task<void> ServeStream(netio::ConnPtr raw, zelk::shadowsocks::core::CipherPtr cipher, std::string* dst) {
  auto conn = cipher->StreamConn(std::move(raw));
  auto addr = co_await socks5::ReadAddr0(*conn);
  if (!addr) {
    (void)conn->Close();
    co_return;
  }
  *dst = socks5::String(*addr);
  co_await zelk::testing::Echo(conn);
}

// The server side of the datagrams: each goes back to its sender as it came, destination
// address in front, so the client sees it arrive from that destination.
netio::Task<void> ServePackets(packet::EnhancePacketConnPtr pc, std::vector<std::string>* dsts) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return;
    auto datagram = std::span(buf).first(r->n);
    auto alen = socks5::SplitAddrLen(datagram);
    if (!alen) continue;
    dsts->push_back(socks5::String(datagram.first(*alen)));
    if (!co_await pc->WriteTo(datagram, r->from)) co_return;
  }
}

class AddedAead : public ::testing::TestWithParam<const char*> {};

TEST_P(AddedAead, TcpThroughOurServerSide) {
  auto cipher = zelk::shadowsocks::core::PickCipher(GetParam(), {}, kPassword);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  EXPECT_EQ(ExpectTcpThroughServerSide(
                GetParam(), kPassword,
                [&](netio::ConnPtr raw, std::string* dst) { return ServeStream(std::move(raw), *cipher, dst); }),
            "dest.test:0");
}

TEST_P(AddedAead, UdpThroughOurServerSide) {
  auto cipher = zelk::shadowsocks::core::PickCipher(GetParam(), {}, kPassword);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  std::vector<std::string> dsts;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = (*cipher)->PacketConn(UdpSocket(ex));
    boost::asio::co_spawn(ex, ServePackets(server, &dsts), boost::asio::detached);
    auto ss = Adapter(server->LocalAddr().port, GetParam());
    CO_ASSERT_TRUE(ss);
    // The client checks that every reply comes from the destination it named.
    co_await UdpRoundTrips(ss, {1, 100, 1400, 9000});
    (void)server->Close();
  });
  ASSERT_EQ(dsts.size(), 4u);
  for (auto& d : dsts) EXPECT_EQ(d, dsts[0]);
  EXPECT_TRUE(dsts[0].starts_with("127.0.0.1:")) << dsts[0];
}

INSTANTIATE_TEST_SUITE_P(Methods, AddedAead,
                         ::testing::Values("rabbit128-poly1305", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l",
                                           "aegis-256", "aez-384", "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm",
                                           "lea-256-gcm", "ascon128", "ascon128a"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace zelk::outbound::shadowsocks
