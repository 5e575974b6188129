/*
 * Checks the 2022 methods as PickCipher hands them out. The first test goes through the names with
 * passwords of the right and the wrong key size, then with raw keys. The second feeds the bytes
 * written by the client wrapper to the server wrapper of the same cipher, with scripted
 * connections in place of sockets.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/shadowsocks/shadow2022/method.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::shadowsocks::core {
namespace {

constexpr const char* kPsk16 = "MDEyMzQ1Njc4OWFiY2RlZg==";                      // "0123456789abcdef"
constexpr const char* kPsk32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // twice that

TEST(PickCipher2022, EveryMethodByNameWithItsKeySize) {
  struct Case {
    const char* name;
    size_t key_size;
  };
  for (auto tc : std::vector<Case>{{"2022-blake3-aes-128-gcm", 16},
                                   {"2022-blake3-aes-256-gcm", 32},
                                   {"2022-blake3-chacha20-poly1305", 32},
                                   {"2022-blake3-chacha8-poly1305", 32},
                                   {"2022-blake3-aes-128-ccm", 16},
                                   {"2022-BLAKE3-AES-256-CCM", 32}}) {
    auto c = PickCipher(tc.name, {}, tc.key_size == 16 ? kPsk16 : kPsk32);
    ASSERT_TRUE(c) << tc.name << ": " << c.error().Message();
    auto* m = dynamic_cast<const Aead2022Cipher*>(c->get());
    ASSERT_NE(m, nullptr) << tc.name;
    EXPECT_EQ(m->Key().size(), tc.key_size);
    // Sixteen characters are enough for both sizes, as the 32-byte key repeats the same text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->Key().data()), 16), "0123456789abcdef");
    // A password of the other key size, or one that is no base64 key at all, is refused.
    EXPECT_FALSE(PickCipher(tc.name, {}, tc.key_size == 16 ? kPsk32 : kPsk16)) << tc.name;
    EXPECT_FALSE(PickCipher(tc.name, {}, "password")) << tc.name;
  }
  // A raw key needs no password: 16 bytes fit the first method, while the second finds 16 where it
  // needs 32.
  std::vector<std::byte> raw(16, std::byte{1});
  EXPECT_TRUE(PickCipher("2022-blake3-aes-128-gcm", raw, ""));
  EXPECT_EQ(PickCipher("2022-blake3-aes-256-gcm", raw, "").error().Message(), "key size error: need 32 bytes");
}

TEST(PickCipher2022, ClientAndServerSidesMeetThroughTheCipher) {
  auto picked = PickCipher("2022-blake3-aes-128-gcm", {}, kPsk16);
  ASSERT_TRUE(picked);
  auto* cipher = dynamic_cast<const Aead2022Cipher*>(picked->get());
  ASSERT_NE(cipher, nullptr);
  auto client_inner = std::make_shared<net::testconn::ScriptConn>();
  auto client = cipher->StreamConn(client_inner);
  // The plaintext is the 7-byte address (type, four address bytes, two port bytes) and "hello", 12
  // bytes in all.
  auto first = *socks5::ParseAddr("1.2.3.4:80");
  auto hello = net::testconn::AsBytes("hello");
  first.insert(first.end(), hello.begin(), hello.end());
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await client->Write(first)); });
  // Everything the client put on the wire becomes the server's input as one piece.
  auto server_inner = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{client_inner->written});
  auto server = cipher->ServerStreamConn(server_inner);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> buf(100);
    auto n = co_await server->Read(buf);
    CO_ASSERT_TRUE(n);
    // One read returns the address and the data together; the server wrapper leaves the address in
    // front for its caller to parse.
    EXPECT_EQ(std::vector<std::byte>(buf.begin(), buf.begin() + long(*n)), first);
  });
}

}  // namespace
}  // namespace zelk::shadowsocks::core
