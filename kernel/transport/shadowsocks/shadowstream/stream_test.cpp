/*
 * Checks the shadowstream ciphers, the stream connection and the packet functions with fixed keys
 * and no network. The stream tests record what one connection writes to an in-memory peer, then
 * replay those bytes into a second connection with the same cipher, so the two directions check
 * each other. The cipher and packet tests call the cipher objects, Pack and UnpackInplace directly
 * and look at sizes at and around the IV length.
 */
#include "kernel/transport/shadowsocks/shadowstream/stream.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/shadowstream/packet.h"

namespace zelk::shadowstream {
namespace {

using net::testconn::ScriptConn;
using net::testconn::WritesConn;

// Dereferences the factory's result unchecked, so n must be a key size that the factory accepts.
// Every key byte is 7, which makes keys of equal length identical across methods.
CipherPtr Key(Result<CipherPtr> (*make)(std::span<const std::byte>), size_t n) {
  return *make(std::vector<std::byte>(n, std::byte{7}));
}

// Byte i is i * 13 + 1 modulo 256, so i = 0, 1, 20 give 1, 14, 5. Neighbouring bytes differ, so a
// shifted or swapped piece would show in a comparison.
std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(i * 13 + 1);
  return b;
}

TEST(StreamConn, WritesInPiecesAfterTheObtainedIV) {
  auto c = Key(AESCTR, 16);
  auto inner = std::make_shared<WritesConn>();
  auto conn = NewConn(inner, c);
  auto iv = conn->ObtainWriteIV();
  ASSERT_TRUE(iv);
  // Asking again must give the same IV: it is the one the peer needs to decrypt, so it may not
  // change before the first write.
  EXPECT_EQ(*conn->ObtainWriteIV(), *iv);
  auto data = Pattern(5000);
  testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await conn->Write(data);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5000u);
  });
  // The IV goes out as a write of its own, then 5000 bytes are cut at 2048: 2048 + 2048 + 904.
  EXPECT_EQ(inner->Sizes(), (std::vector<size_t>{16, 2048, 2048, 904}));
  EXPECT_EQ(inner->written.substr(0, 16), net::testconn::AsString(*iv));
  // The peer gets the whole recording, IV included, and has to split off the first 16 bytes itself
  // before decrypting.
  auto peer = NewConn(std::make_shared<ScriptConn>(std::deque<std::string>{inner->written}), c);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> got(5000);
    CO_ASSERT_TRUE(co_await netio::ReadFull(*peer, got));
    EXPECT_EQ(got, data);
  });
}

TEST(StreamConn, ShortIVIsUnexpectedEnd) {
  // Chacha20IETF takes a 12-byte IV and the script ends after 5 bytes, so the read stops in the
  // middle of it.
  auto conn = NewConn(std::make_shared<ScriptConn>(std::deque<std::string>{"12345"}), Key(Chacha20IETF, 32));
  testing::RunTask([&]() -> netio::Task<void> {
    auto iv = co_await conn->ObtainReadIV();
    CO_ASSERT_FALSE(iv);
    EXPECT_EQ(iv.error().Kind(), ErrorKind::kUnexpectedEof);
  });
}

TEST(StreamMethods, IVSizesAndDistinctKeyStreams) {
  std::vector<std::pair<CipherPtr, size_t>> methods = {{Key(ChaCha20, 32), 8},
                                                       {Key(Chacha20IETF, 32), 12},
                                                       {Key(Xchacha20, 32), 24},
                                                       {Key(AESCFB, 32), 16},
                                                       {Key(RC4MD5, 5), 16}};
  std::vector<std::vector<std::byte>> outs;
  for (auto& [c, iv_size] : methods) {
    EXPECT_EQ(c->IVSize(), iv_size);
    std::vector<std::byte> iv(iv_size, std::byte{1}), b(100, std::byte{0});
    (*c->Encrypter(iv))->XORKeyStream(b.data(), b.data(), 40);
    (*c->Encrypter(iv))->XORKeyStream(b.data() + 40, b.data() + 40, 60);
    // XORing zeros yields the bare keystream, which lets the outputs of different methods be
    // compared below.
    auto whole = std::vector<std::byte>(100, std::byte{0});
    auto ks = *c->Encrypter(iv);
    // One encrypter takes the 100 bytes as 40 + 60. As 40 is no multiple of a 16- or 64-byte
    // block, the second call starts inside a block, and the single 100-byte decryption below
    // matches only if the position carries over.
    ks->XORKeyStream(whole.data(), whole.data(), 40);
    ks->XORKeyStream(whole.data() + 40, whole.data() + 40, 60);
    auto dec = *c->Decrypter(iv);
    auto back = whole;
    dec->XORKeyStream(back.data(), back.data(), back.size());
    EXPECT_EQ(back, std::vector<std::byte>(100, std::byte{0}));
    outs.push_back(whole);
  }
  // The first three entries are the ChaCha20 variants with 8-, 12- and 24-byte IVs. They share the
  // key and the IV byte value, so equal output would mean that two variants are wired to the same
  // cipher.
  EXPECT_NE(outs[0], outs[1]);
  EXPECT_NE(outs[1], outs[2]);
  EXPECT_NE(outs[0], outs[2]);
  EXPECT_EQ(ChaCha20(std::vector<std::byte>(16)).error().Message(), "key size error: need 32 bytes");
}

TEST(StreamPacket, PackAndShortPackets) {
  auto c = Key(AESCFB, 16);
  std::vector<std::byte> dst(200);
  auto data = Pattern(50);
  auto pkt = Pack(dst, data, *c);
  ASSERT_TRUE(pkt);
  // 16 bytes of IV and 50 of payload.
  EXPECT_EQ(pkt->size(), 66u);
  auto pt = UnpackInplace(*pkt, *c);
  ASSERT_TRUE(pt);
  EXPECT_EQ(std::vector<std::byte>(pt->begin(), pt->end()), data);
  std::vector<std::byte> p15(15), p16(16);
  // One byte less than the IV is an error, while exactly 16 bytes are a valid packet with an empty
  // payload.
  EXPECT_EQ(UnpackInplace(p15, *c).error().Message(), "short packet");
  EXPECT_TRUE(UnpackInplace(p16, *c)->empty());
  // One byte less than the 66 that the packet needs.
  std::vector<std::byte> tight(65);
  EXPECT_EQ(Pack(tight, data, *c).error().Message(), "short buffer");
}

}  // namespace
}  // namespace zelk::shadowstream
