// KIP fixed values against testdata/kip_fixture.py, which computes them with Python's hashlib
// and hmac alone from fixed fields and the X25519 example of RFC 7748 (section 6.1): the
// client hello frame, the shared secret, and the pre-shared and session directional bases.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/utils/hex.h"
#include "kernel/transport/sudoku/kip.h"

namespace zelk::sudoku {
namespace {

// A value of the wrong length is reported by the nonfatal EXPECT_EQ and the test runs on, so the
// copy is bounded by the shorter of the two lengths. Bytes that a short value does not supply stay
// zero.
template <size_t N>
std::array<uint8_t, N> FixtureBytes(std::string_view hex) {
  auto v = *utils::DecodeHex(hex);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

std::string KIPFixtureHex(std::span<const std::byte> b) {
  return utils::EncodeHex(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

constexpr std::string_view kFixtureSeed = "fixture key";
// kAlicePriv with kBobPub gives kShared; kAlicePub is used only as the ClientPub field of the
// hello frame.
constexpr std::string_view kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr std::string_view kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobPub = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(SudokuKIPFixtures, ClientHelloFrame) {
  KIPClientHello h;
  h.Timestamp = 1700000000;
  h.UserHash = kipUserHashFromKey(kFixtureSeed);
  for (int i = 0; i < 16; ++i) h.Nonce[i] = uint8_t(i);
  h.ClientPub = FixtureBytes<32>(kAlicePub);
  h.Features = kKIPFeatures;
  h.TableHint = 0x978E6DA1;
  h.HasTableHint = true;
  const std::string frame = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto sink = std::make_shared<net::testconn::WritesConn>();
    EXPECT_TRUE(co_await WriteKIPMessage(sink.get(), KIPTypeClientHello, h.EncodePayload()));
    co_return sink->written;
  });
  // The header is 6b6970, type 01 and length 0048: 8 + 8 + 16 + 32 + 4 + 4 = 72 bytes of time,
  // user hash, nonce, public key, features and table hint. Integers are big-endian, so 1700000000
  // reads 000000006553f100. The last four bytes are present because HasTableHint is set.
  EXPECT_EQ(KIPFixtureHex(net::testconn::AsBytes(frame)),
            "6b6970010048000000006553f100956cb5d95af00755000102030405060708090a0b0c0d0e0f8520f0098930a754748b7ddcb43"
            "ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a00000017978e6da1");
}

TEST(SudokuKIPFixtures, SharedSecretAndDirectionalBases) {
  const auto priv = FixtureBytes<32>(kAlicePriv);
  // The private key goes in by pointer because a null one is a reported error, not a precondition.
  auto shared = x25519SharedSecret(&priv, FixtureBytes<32>(kBobPub));
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(utils::EncodeHex(*shared), kShared);

  auto psk = derivePSKDirectionalBases(kFixtureSeed);
  EXPECT_EQ(KIPFixtureHex(psk.c2s), "3f859c532b77fbbcb180fef4ea5f2059f65b8a4cd48028731fb07982e41782dd");
  EXPECT_EQ(KIPFixtureHex(psk.s2c), "a229cead1726077268bf3b2f863870e43fb3f207c66baf5a4d08256e63f84425");
  Nonce nonce{};
  for (int i = 0; i < 16; ++i) nonce[i] = uint8_t(i);
  // The session bases take the computed secret, not kShared, so a wrong exchange shows up here as
  // well as in the comparison above. The nonce has to be the bytes 00 to 0f for the fixed values
  // to match.
  auto session = deriveSessionDirectionalBases(kFixtureSeed, *shared, nonce);
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(KIPFixtureHex(session->c2s), "046c0340ca9c1396d91e59041960dc06d908e404db2d4a4ef535a186268b0c14");
  EXPECT_EQ(KIPFixtureHex(session->s2c), "4b4e83fd722e734a7a1350cac361b1fbbf8aaab0cbf5b2fa6e4cf7c3c7d4774b");
}

}  // namespace
}  // namespace zelk::sudoku
