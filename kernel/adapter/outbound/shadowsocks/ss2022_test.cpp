// A 2022 method through the outbound into the 2022 server side of the cipher library (no
// Debian server speaks these methods): the request address, then an echo.
#include "kernel/adapter/outbound/shadowsocks/test_support.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::outbound::shadowsocks {
namespace {

using namespace sstest;  // NOLINT: test helpers

constexpr const char* kPsk16 = "AAECAwQFBgcICQoLDA0ODw==";  // 16 bytes 0..15

netio::Task<void> Serve2022One(netio::ConnPtr raw, zelk::shadowsocks::core::CipherPtr cipher, std::string* dst) {
  auto conn = static_cast<const zelk::shadowsocks::core::Aead2022Cipher&>(*cipher).ServerStreamConn(std::move(raw));
  auto addr = co_await socks5::ReadAddr0(*conn);
  if (!addr) {
    (void)conn->Close();
    co_return;
  }
  *dst = socks5::String(*addr);
  co_await zelk::testing::Echo(conn);
}

TEST(Shadowsocks2022, TcpThroughOurServerSide) {
  auto cipher = zelk::shadowsocks::core::PickCipher("2022-blake3-aes-128-gcm", {}, kPsk16);
  ASSERT_TRUE(cipher) << cipher.error().Message();
  EXPECT_EQ(ExpectTcpThroughServerSide(
                "2022-blake3-aes-128-gcm", kPsk16,
                [&](netio::ConnPtr raw, std::string* dst) { return Serve2022One(std::move(raw), *cipher, dst); }),
            "dest.test:0");
}

}  // namespace
}  // namespace zelk::outbound::shadowsocks
