// The added AEAD methods through the registry, on the wire: a stream written by one side is
// read back by the other, packets pack and unpack, and a forged or cut stream or packet is
// refused with the AEAD's error (never handed out as data).
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"
#include "kernel/transport/shadowsocks/shadowaead/packet.h"

namespace zelk::shadowsocks::core {
namespace {

using net::testconn::AsBytes;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;

const char* const kAdded[] = {"rabbit128-poly1305", "aes-128-gcm-siv", "aes-256-gcm-siv",   "aegis-128l",
                              "aegis-256",          "aez-384",         "deoxys-ii-256-128", "lea-128-gcm",
                              "lea-192-gcm",        "lea-256-gcm",     "ascon128",          "ascon128a"};

std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(i * 13 + 1);
  return b;
}

class AddedMethods : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    auto c = PickCipher(GetParam(), {}, "extra-aead-password");
    ASSERT_TRUE(c) << c.error().Message();
    cipher_ = *c;
    salt_ = static_cast<const AeadCipher&>(*cipher_).Method().SaltSize();
  }
  // The wire bytes of one direction that wrote `data`.
  std::string Wire(const std::vector<std::byte>& data) {
    auto inner = std::make_shared<WritesConn>();
    auto conn = cipher_->StreamConn(inner);
    testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await conn->Write(data)); });
    return inner->written;
  }
  // What the other side reads from `wire`: the bytes, or the first error.
  Result<std::vector<std::byte>> ReadBack(const std::string& wire, size_t n) {
    auto conn = cipher_->StreamConn(std::make_shared<ScriptConn>(std::deque<std::string>{wire}));
    Result<std::vector<std::byte>> out = Fail(Error("not run"));
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> got(n);
      auto r = co_await netio::ReadFull(*conn, got);
      if (r)
        out = std::move(got);
      else
        out = Fail(r.error());
    });
    return out;
  }

  CipherPtr cipher_;
  size_t salt_ = 0;
};

TEST_P(AddedMethods, StreamRoundTripsAndRefusesForgedOrCutChunks) {
  auto data = Pattern(40000);
  std::string wire = Wire(data);
  // Salt, then three chunks (16,383 + 16,383 + 7,234 bytes), each 2 + 16 + n + 16 bytes.
  EXPECT_EQ(wire.size(), salt_ + 40000 + 3 * (2 + 2 * 16));
  auto back = ReadBack(wire, data.size());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, data);

  for (size_t at : {salt_ + 1, salt_ + 18 + 100, wire.size() - 1}) {
    std::string forged = wire;
    forged[at] ^= 0x01;
    auto r = ReadBack(forged, data.size());
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().Message(), shadowaead::ErrOpen().Message()) << at;
  }
  auto cut = ReadBack(wire.substr(0, salt_ + 18 + 500), data.size());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), ErrUnexpectedEOF().Message());
  // A chunk replayed in place of the next one fails: its nonce has moved on.
  std::string first_chunk = wire.substr(salt_, 2 + 16 + 16383 + 16);
  auto replay = ReadBack(wire.substr(0, salt_) + first_chunk + first_chunk, 2 * 16383);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().Message(), shadowaead::ErrOpen().Message());
}

TEST_P(AddedMethods, PacketsRoundTripAndRefuseForgedOrShortOnes) {
  const auto& m = static_cast<const AeadCipher&>(*cipher_).Method();
  auto plain = Pattern(1200);
  std::vector<std::byte> buf(shadowaead::kMaxPacketSize);
  auto pkt = shadowaead::Pack(buf, plain, m);
  ASSERT_TRUE(pkt) << pkt.error().Message();
  EXPECT_EQ(pkt->size(), salt_ + plain.size() + 16);
  std::vector<std::byte> packet(pkt->begin(), pkt->end()), out(packet.size());
  auto opened = shadowaead::Unpack(out, packet, m);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(std::vector<std::byte>(opened->begin(), opened->end()), plain);

  auto forged = packet;
  forged[salt_ + 600] ^= std::byte{0x20};
  EXPECT_EQ(shadowaead::Unpack(out, forged, m).error().Message(), shadowaead::ErrOpen().Message());
  auto bad_salt = packet;
  bad_salt[0] ^= std::byte{1};
  EXPECT_FALSE(shadowaead::Unpack(out, bad_salt, m));
  EXPECT_FALSE(shadowaead::Unpack(out, std::span(packet).first(packet.size() - 1), m));
  EXPECT_EQ(shadowaead::Unpack(out, std::span(packet).first(salt_ + 15), m).error().Message(),
            shadowaead::ErrShortPacket().Message());
}

INSTANTIATE_TEST_SUITE_P(Registry, AddedMethods, ::testing::ValuesIn(kAdded), [](const auto& info) {
  std::string n = info.param;
  for (auto& c : n)
    if (c == '-') c = '_';
  return n;
});

}  // namespace
}  // namespace zelk::shadowsocks::core
