// Streams laid out by hand from the protocol's field order (not by our writer), so that the
// reader is checked against the layout itself, including chunks longer than 16,383 bytes.
#include <gtest/gtest.h>

#include "kernel/common/blake3/blake3.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/shadow2022/stream.h"
#include "kernel/transport/shadowsocks/shadow2022/test_methods.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::shadow2022 {
namespace {

using net::testconn::ScriptConn;

// Seals records one after the other with a little-endian nonce counter from zero.
class HandSealer {
 public:
  // The session key comes from the method's key and this salt, so the same salt has to stand at
  // the head of the wire, or the reader derives another key and the first record fails.
  HandSealer(const Method& m, std::span<const std::byte> salt) : aead_(*m.SessionAEAD(m.Key(), salt)) {}
  // Takes the plaintext by value because sealing is done in place: the copy grows by 16 bytes for
  // the tag, and what is appended is ciphertext followed by tag.
  void Add(std::string& wire, std::vector<std::byte> plain) {
    plain.resize(plain.size() + 16);
    aead_->Seal(std::span(nonce_).first(12), plain);
    // Adds one with carry from the lowest byte up, stopping at the first byte that does not wrap:
    // ff 00 becomes 00 01. A length record and its payload thus use two successive nonces, and
    // records must be added in the order they are read.
    for (auto& b : nonce_)
      if ((b = std::byte(uint8_t(b) + 1)) != std::byte{0}) break;
    wire.append(reinterpret_cast<const char*>(plain.data()), plain.size());
  }

 private:
  shadowaead::AEADPtr aead_;
  std::array<std::byte, 12> nonce_{};
};

// Writes the low n bytes of v, highest first, filling from the end: Be(3, 2) gives 00 03.
std::vector<std::byte> Be(uint64_t v, int n) {
  std::vector<std::byte> out(n);
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = std::byte(v & 0xFF);
  return out;
}

std::vector<std::byte> Cat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A pattern rather than a constant fill, so that shifted or reordered bytes show up in a
// comparison. Filled(3, 9) is 9, 12, 15; values wrap at 256.
std::vector<std::byte> Filled(size_t n, uint8_t seed) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(uint8_t(i * 3 + seed));
  return b;
}

class Wire2022 : public ::testing::TestWithParam<cases::MethodCase> {};

TEST_P(Wire2022, ServerReadsAHandLaidRequest) {
  auto m = cases::FixedMethod(GetParam());
  std::vector<std::byte> salt(m->SaltSize(), std::byte{0x11});
  auto addr = *socks5::ParseAddr("10.0.0.1:8080");
  auto initial = Filled(20, 1), big = Filled(kMaxChunkPayload, 2);  // the largest chunk
  // The length in front covers the padding alone. Here the record is 7 address bytes, 2 length
  // bytes, 3 of padding and 20 of payload, 32 in all.
  auto var = Cat({addr, Be(3, 2), Filled(3, 9), initial});          // 3 bytes of padding
  std::string wire(reinterpret_cast<const char*>(salt.data()), salt.size());
  HandSealer s(*m, salt);
  // The fixed header is type 0, an 8-byte time and the length of the next record, 11 bytes. The
  // time lies five seconds behind the server's clock, so an exact match is not required.
  s.Add(wire, Cat({Be(0, 1), Be(uint64_t(cases::kTestNow - 5), 8), Be(var.size(), 2)}));
  s.Add(wire, var);
  s.Add(wire, Be(big.size(), 2));
  s.Add(wire, big);
  auto conn = NewServerConn(std::make_shared<ScriptConn>(std::deque<std::string>{wire}), m);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> first(100);
    auto n = co_await conn->Read(first);
    CO_ASSERT_TRUE(n);
    first.resize(*n);
    // The first read yields address and initial payload joined together; the padding and its
    // length must be gone.
    EXPECT_EQ(first, Cat({addr, initial}));
    std::vector<std::byte> rest(big.size());
    CO_ASSERT_TRUE(co_await netio::ReadFull(*conn, rest));
    EXPECT_EQ(rest, big);
  });
}

TEST_P(Wire2022, ClientReadsAHandLaidResponse) {
  auto m = cases::FixedMethod(GetParam());
  auto inner = std::make_shared<ScriptConn>();
  auto conn = NewClientConn(inner, m);
  auto first = *socks5::ParseAddr("example.com:80");
  // The client has to write first: its salt exists only once the request is out, and the response
  // must repeat that salt.
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await conn->Write(first)); });
  auto written = net::testconn::AsBytes(inner->written);
  std::vector<std::byte> request_salt(written.begin(), written.begin() + long(m->SaltSize()));
  std::vector<std::byte> salt(m->SaltSize(), std::byte{0x22});
  auto hello = Filled(5, 3), big = Filled(30000, 4);
  std::string wire(reinterpret_cast<const char*>(salt.data()), salt.size());
  HandSealer s(*m, salt);
  // Type 1, a time five seconds ahead, the request's salt and the first payload's length. The salt
  // echo ties this response to this request, making the record 27 bytes with a 16-byte salt and 43
  // with a 32-byte one.
  s.Add(wire, Cat({Be(1, 1), Be(uint64_t(cases::kTestNow + 5), 8), request_salt, Be(hello.size(), 2)}));
  s.Add(wire, hello);
  s.Add(wire, Be(big.size(), 2));
  s.Add(wire, big);
  // The script is filled only now because the header could not be built before the request salt
  // was known.
  inner->chunks.push_back(wire);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> got(hello.size() + big.size());
    CO_ASSERT_TRUE(co_await netio::ReadFull(*conn, got));
    EXPECT_EQ(got, Cat({hello, big}));
  });
}

INSTANTIATE_TEST_SUITE_P(Methods, Wire2022, ::testing::ValuesIn(cases::kMethods),
                         [](const auto& info) { return cases::CaseName(info.param); });

TEST(Wire2022Identity, ClientIdentityHeaderIsTheUserKeyHashUnderTheIdentitySubkey) {
  std::vector<std::byte> ipsk(16, std::byte{0x31}), upsk(16, std::byte{0x32});
  // The order of the keys matters: the identity key comes first and the user key last, which is
  // the one that seals the request.
  auto m = std::make_shared<const Method>(Family::kAesGcm, 16, std::vector<std::vector<std::byte>>{ipsk, upsk},
                                          Clock([] { return cases::kTestNow; }));
  auto inner = std::make_shared<ScriptConn>();
  auto conn = NewClientConn(inner, m);
  auto first = *socks5::ParseAddr("example.com:80");
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await conn->Write(first)); });
  auto wire_span = net::testconn::AsBytes(inner->written);
  std::vector<std::byte> wire(wire_span.begin(), wire_span.end());
  auto salt = std::span(wire).first(16);
  // The subkey is derived from key then salt, in that order, so the identity header differs with
  // each salt even for the same user.
  auto material = Cat({ipsk, std::vector<std::byte>(salt.begin(), salt.end())});
  auto subkey = blake3::DeriveKey("shadowsocks 2022 identity subkey", material, 16);
  AesBlock block(subkey);
  std::byte plain[16];
  // The header is one bare AES block right behind the 16-byte salt, without nonce or tag, so a
  // single block decryption recovers the hash.
  block.Decrypt(wire.data() + 16, plain);
  auto want = blake3::Hash(upsk, 16);
  EXPECT_EQ(std::vector<std::byte>(plain, plain + 16), want);
  // Behind it, the request is sealed with the user key: a single-user server of that key
  // reads it once the identity header is taken out.
  std::string rest = inner->written.substr(0, 16) + inner->written.substr(32);
  auto user = std::make_shared<const Method>(Family::kAesGcm, 16, std::vector<std::vector<std::byte>>{upsk},
                                             Clock([] { return cases::kTestNow; }));
  auto server = NewServerConn(std::make_shared<ScriptConn>(std::deque<std::string>{rest}), user);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> got(100);
    auto n = co_await server->Read(got);
    CO_ASSERT_TRUE(n);
    got.resize(*n);
    EXPECT_EQ(got, first);
  });
}

}  // namespace
}  // namespace zelk::shadow2022
