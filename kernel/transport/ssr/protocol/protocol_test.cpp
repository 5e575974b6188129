/*
 * Checks the parts around the stream framing: name lookup and overhead sums, the pass-through
 * plugin, the data length of a first frame, connection ids, user parameters and the encrypted
 * block. Plugins are reached through the pickers, the other helpers are called directly. Random
 * results are tested by range, or by comparing two results of one source or plugin.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/ssr/protocol/auth_data.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::ssr::protocol {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;

Base KeyBase(int overhead = 0, std::string param = "") {
  return Base{.key = shadowsocks::core::Kdf("password", 16), .overhead = overhead, .param = std::move(param)};
}

TEST(SSRProtocol, RegistryAddsOverhead) {
  auto base = KeyBase(5);
  ASSERT_TRUE(PickProtocol("auth_chain_a", base));
  EXPECT_EQ(base.overhead, 9);
  // The pick above changed base, so the obfs share is put back before the next one.
  base.overhead = 5;
  ASSERT_TRUE(PickProtocol("origin", base));
  EXPECT_EQ(base.overhead, 5);
  // Names match by exact case: the capital A finds no entry.
  auto bad = PickProtocol("Auth_chain_a", base);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "protocol Auth_chain_a not supported");
  EXPECT_EQ(base.overhead, 5);
  for (auto [name, overhead] : std::vector<std::pair<std::string, int>>{
           {"auth_sha1_v4", 7}, {"auth_aes128_md5", 9}, {"auth_aes128_sha1", 9}, {"auth_chain_b", 4}}) {
    auto b = KeyBase();
    ASSERT_TRUE(PickProtocol(name, b)) << name;
    EXPECT_EQ(b.overhead, overhead) << name;
  }
}

TEST(SSRProtocol, OriginPassesThrough) {
  auto base = KeyBase();
  auto origin = *PickProtocol("origin", base);
  auto inner = std::make_shared<ScriptConn>();
  EXPECT_EQ(origin->StreamConn(inner, {}), inner);
  Bytes out, decoded, under = Bytes(AsBytes("xyz").begin(), AsBytes("xyz").end());
  ASSERT_TRUE(origin->Encode(out, AsBytes("abc")));
  ASSERT_TRUE(origin->Decode(decoded, under));
  EXPECT_EQ(AsString(out), "abc");
  EXPECT_EQ(AsString(decoded), "xyz");
  EXPECT_TRUE(under.empty());
}

// The expected range is the length of the address header plus 0 to 31, capped by the data itself.
// IPv4 has 1 + 4 + 2 = 7 bytes, so 7 to 38; the 10-letter domain has 2 + 10 + 2 = 14, so 14 to 45;
// IPv6 has 1 + 16 + 2 = 19, so 19 to 50. A bare 7-byte target or a single byte hits the cap and
// gives its own size.
TEST(SSRProtocol, DataLengthOfTheFirstFrame) {
  struct Case {
    Bytes data;
    size_t lo, hi;
  };
  Bytes ipv4 = {std::byte{1}, std::byte{127}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}, std::byte{80}};
  Bytes ipv4_payload = ipv4;
  ipv4_payload.resize(107, std::byte{'p'});
  Bytes domain = {std::byte{3}, std::byte{10}};
  domain.resize(2 + 10 + 2 + 200, std::byte{'d'});
  Bytes ipv6 = {std::byte{4}};
  ipv6.resize(300, std::byte{0});
  std::vector<Case> cases = {
      {ipv4, 7, 7}, {ipv4_payload, 7, 38}, {domain, 14, 45}, {ipv6, 19, 50}, {{std::byte{1}}, 1, 1},
  };
  for (auto& tc : cases) {
    // The length is drawn at random, so a single draw could miss a wrong bound by luck.
    for (int i = 0; i < 200; ++i) {
      auto n = GetDataLength(tc.data);
      ASSERT_GE(n, tc.lo);
      ASSERT_LE(n, tc.hi);
    }
  }
}

TEST(SSRProtocol, ConnectionIdsCountUp) {
  AuthDataSource source;
  auto first = source.Next();
  auto second = source.Next();
  EXPECT_GE(first.connection_id, 1u);
  EXPECT_LE(first.connection_id, 0x1000000u);
  EXPECT_EQ(second.connection_id, first.connection_id + 1);
  EXPECT_EQ(second.client_id, first.client_id);
  Bytes block;
  first.PutAuthData(block);
  ASSERT_EQ(block.size(), 12u);
  // Signed 64-bit on purpose: in unsigned 32 bits a stored time ahead of the clock would wrap to a
  // huge difference.
  EXPECT_LE(int64_t(Now32()) - int64_t(tools::LE32(block.data())), 2);
  EXPECT_EQ(tools::LE32(block.data() + 8), first.connection_id);
}

TEST(SSRProtocol, UserData) {
  auto key = shadowsocks::core::Kdf("password", 16);
  // The id is read as decimal and stored little-endian. The last argument hashes the password;
  // with nullptr, as below, the password itself is the key, and a third field is dropped.
  auto u = InitUserData("4660:secret", "auth_aes128_md5", key, tools::MD5Sum);
  EXPECT_EQ(u.user_key, tools::MD5Sum(AsBytes("secret")));
  EXPECT_EQ(tools::LE32(u.user_id.data()), 4660u);
  u = InitUserData("4660:secret:ignored", "auth_chain_a", key, nullptr);
  EXPECT_EQ(AsString(u.user_key), "secret");
  // Fallbacks: a letter in the id, an empty password (unhashed), no colon.
  for (auto param : {"46a0:secret", "4660:", "secret"}) {
    // Each of these ends up with the base key as the user key.
    u = InitUserData(param, "auth_chain_a", key, nullptr);
    EXPECT_EQ(u.user_key, key) << param;
  }
  // The id is the proxy's, not the connection's: one instance keeps one random id.
  auto base = KeyBase(0, "x:y");
  auto p = *PickProtocol("auth_aes128_md5", base);
  Bytes a, b;
  ASSERT_TRUE(p->EncodePacket(a, AsBytes("d")));
  ASSERT_TRUE(p->EncodePacket(b, AsBytes("d")));
  // The one-byte payload comes first, so the id is at bytes 1 to 4. "x" is not a number, which is
  // why the id is random here.
  EXPECT_EQ(Bytes(a.begin() + 1, a.begin() + 5), Bytes(b.begin() + 1, b.begin() + 5));
}

TEST(SSRProtocol, EncryptedBlock) {
  AuthDataSource source;
  auto auth = source.Next();
  Bytes out;
  ASSERT_TRUE(auth.PutEncryptedData(out, AsBytes("user key"), "auth_aes128_md5", 0x12345, 7));
  ASSERT_EQ(out.size(), 16u);
  // The key: Kdf of base64("user key") + salt.
  EXPECT_EQ(EncryptedDataKey(AsBytes("user key"), "auth_aes128_md5"),
            shadowsocks::core::Kdf("dXNlciBrZXk=auth_aes128_md5", 16));
}

}  // namespace
}  // namespace zelk::ssr::protocol
