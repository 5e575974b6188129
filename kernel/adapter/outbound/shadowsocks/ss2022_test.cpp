// A 2022 method through the outbound into the 2022 server side of the cipher library (no
// Debian server speaks these methods): the request address, then an echo.
#include "kernel/adapter/outbound/shadowsocks/test_support.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

constexpr const char* kPsk16 = "AAECAwQFBgcICQoLDA0ODw==";  // 16 bytes 0..15

netio::Task<void> Serve2022One(netio::ConnPtr raw, zelk::shadowsocks::CipherPtr cipher, std::string* dst) {
  auto conn = static_cast<const zelk::shadowsocks::Aead2022Cipher&>(*cipher).ServerStreamConn(std::move(raw));
  auto addr = co_await socks5::ReadAddr0(*conn);
  if (!addr) {
    (void)conn->Close();
    co_return;
  }
  *dst = socks5::String(*addr);
  co_await zelk::testing::Echo(conn);
}

TEST(Shadowsocks2022, TcpThroughOurServerSide) {
  auto cipher = zelk::shadowsocks::PickCipher("2022-blake3-aes-128-gcm", {}, kPsk16);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  std::string dst;
  auto payload = RandomPayload(40000);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    CO_ASSERT_TRUE(ln);
    auto ss = Adapter((*ln)->LocalAddr().port, "2022-blake3-aes-128-gcm", "", kPsk16);
    CO_ASSERT_TRUE(ss);
    auto c = co_await ss->DialContext(Context::Background(), TcpTo({}, "dest.test"));
    CO_ASSERT_TRUE(c);
    auto a = co_await (*ln)->Accept();
    CO_ASSERT_TRUE(a);
    boost::asio::co_spawn(a->executor, Serve2022One(a->conn, *cipher, &dst), boost::asio::detached);
    CO_ASSERT_TRUE(co_await (*c)->Write(payload));
    std::vector<std::byte> back(payload.size());
    (void)(*c)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    CO_ASSERT_TRUE(co_await netio::ReadFull(**c, back));
    EXPECT_TRUE(back == payload);
    (void)(*c)->Close();
    (void)(*ln)->Close();
  });
  EXPECT_EQ(dst, "dest.test:0");
}

}  // namespace
}  // namespace zelk::outbound::shadowsocks
