/*
 * Checks the codec pieces one by one, without opening a connection. Digests and the SHAKE stream
 * are compared with known values or with libcrypto's own result. Headers, packet addresses, frames
 * and chunks are built by the encoding side and handed straight to the decoding side, and then an
 * altered input or a foreign key has to be refused. No test shares state with another, so they can
 * run in any order.
 */
#include <cstring>
#include <tuple>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vmess/codec/packet_addr.h"
#include "kernel/transport/vmess/codec/test_support.h"
#include "kernel/transport/vmess/codec/xudp.h"

namespace zelk::vmess::codec {
namespace {

using testing::Str;

TEST(VmessCrypto, KnownDigests) {
  EXPECT_EQ(Fnv1a32({}), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32(Str("a")), 0xe40c292cu);
  EXPECT_EQ(Crc32(Str("123456789")), 0xCBF43926u);
}

// The stream squeezes its output in blocks of 168 bytes, so 500 bytes cross two block boundaries,
// at 168 and 336, and the comparison also covers the permutations between blocks.
TEST(VmessCrypto, ShakeStreamMatchesOneShot) {
  std::array<std::byte, 16> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = std::byte(i * 7 + 1);
  std::vector<uint8_t> want(500);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr), 1);
  ASSERT_EQ(EVP_DigestUpdate(ctx, seed.data(), seed.size()), 1);
  ASSERT_EQ(EVP_DigestFinalXOF(ctx, want.data(), want.size()), 1);
  EVP_MD_CTX_free(ctx);
  Shake128Stream s(seed);
  for (size_t i = 0; i < want.size(); i += 2) {
    uint16_t v = s.NextUint16();
    ASSERT_EQ(v, uint16_t(want[i] << 8 | want[i + 1])) << "at " << i;
  }
}

TEST(VmessHeader, CommandRoundTripAndChecksum) {
  RequestHeader h;
  h.body_iv[3] = std::byte{9};
  h.body_key[5] = std::byte{7};
  h.response_auth = 0x5a;
  h.option = OptionChunkStream | OptionChunkMasking;
  h.security = Security::kChacha20Poly1305;
  for (auto dst : {*netio::ParseAddrPort("tcp", "1.2.3.4:80"), *netio::ParseAddrPort("tcp", "[2001:db8::1]:443"),
                   netio::Addr::FromFqdn("tcp", "example.org", 8080)}) {
    h.dst = dst;
    // The padding length travels in four bits, so 11 fits; 15 would be the largest value to try
    // here.
    auto b = EncodeCommand(h, 11);
    auto got = DecodeCommand(b);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->dst.String(), dst.String());
    EXPECT_EQ(got->security, h.security);
    EXPECT_EQ(got->body_key, h.body_key);
    // Byte 20 lies inside the body key (bytes 17 to 32), which has no check of its own, so only
    // the checksum at the end can notice the flipped bit.
    b[20] ^= std::byte{1};
    EXPECT_FALSE(DecodeCommand(b));
  }
}

TEST(VmessHeader, AuthIDOpensOnlyUnderItsKey) {
  auto u = NewUser(utils::UUIDMap(testing::kUserID), 0);
  auto other = NewUser(utils::UUIDMap("someone else"), 0);
  // The first 16 bytes of a sealed header are the auth id, which is why the start of the buffer
  // can be passed to OpenAuthID as it is.
  auto sealed = SealAEADHeader(u.cmd_key, Str("0123456789"), 1700000000);
  auto ts = OpenAuthID(u.cmd_key, sealed.data());
  ASSERT_TRUE(ts);
  EXPECT_EQ(*ts, 1700000000);
  EXPECT_FALSE(OpenAuthID(other.cmd_key, sealed.data()));
}

TEST(VmessClient, SecurityNames) {
  for (auto name : {"auto", "aes-128-gcm", "chacha20-poly1305", "aes-128-cfb", "none", "zero"})
    EXPECT_TRUE(Client::New(testing::kUserID, name, 0, {})) << name;
  auto bad = Client::New(testing::kUserID, "aes-256-gcm", 0, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "vmess: unsupported security type: aes-256-gcm");
}

TEST(VmessBody, OversizedAndForgedChunksFail) {
  BodyParams p{Security::kAes128Gcm, OptionChunkStream, {}, {}};
  ChunkCodec reader(p, false);
  // No masking option is set, so the two bytes are read as a plain big-endian size: 0xFFFF is
  // 65535, the number in the expected message.
  std::array<std::byte, 2> field{std::byte{0xFF}, std::byte{0xFF}};
  auto size = reader.OpenSize(field);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().Message(), "vmess: chunk size too large: 65535");

  ChunkCodec writer(p, true);
  ChunkCodec reader2(p, false);
  // The frame holds 2 bytes of size, 5 of payload and 16 of tag. The payload is placed behind the
  // size field first, because Seal works in place.
  std::vector<std::byte> frame(2 + 5 + 16);
  std::memcpy(frame.data() + 2, "hello", 5);
  ASSERT_EQ(writer.Seal(frame, 5), frame.size());
  // Byte 4 is the third payload byte. The size field stays intact, so OpenSize still succeeds and
  // the failure has to come from OpenChunk.
  frame[4] ^= std::byte{0x40};
  auto n = reader2.OpenSize(std::span(frame).first(2));
  ASSERT_TRUE(n);
  auto opened = reader2.OpenChunk(std::span(frame).subspan(2, *n));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "vmess: failed to open chunk");
}

TEST(VmessPacketAddr, RoundTrip) {
  for (auto to : {*netio::ParseAddrPort("udp", "9.9.9.9:53"), *netio::ParseAddrPort("udp", "[::1]:5353"),
                  netio::Addr::FromFqdn("udp", "dns.example", 53)}) {
    auto d = EncodePacketAddr(to, Str("payload"));
    ASSERT_TRUE(d);
    auto back = DecodePacketAddr(*d);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first.String(), to.String());
    // The second member of the result is the offset in the datagram at which the payload starts.
    EXPECT_EQ(net::testconn::AsString(std::span(*d).subspan(back->second)), "payload");
  }
  EXPECT_FALSE(DecodePacketAddr(Str("\x00\x35\x01\x09")));
}

TEST(VmessXUDP, FrameLayout) {
  GlobalID id{};
  id[0] = std::byte{0xAA};
  auto f = EncodeXUDPFrame(*netio::ParseAddrPort("udp", "1.2.3.4:53"), true, id, Str("q"));
  ASSERT_TRUE(f);
  // length 20: session 0, New, data, UDP, port 53, IPv4 1.2.3.4, global id; then length 1, "q".
  std::string want("\x00\x14\x00\x00\x01\x01\x02\x00\x35\x01\x01\x02\x03\x04\xAA\x00\x00\x00\x00\x00\x00\x00\x00\x01q",
                   25);
  // The expected text contains zero bytes, so it is built with an explicit length: 2 + 20 + 2 + 1
  // = 25.
  EXPECT_EQ(net::testconn::AsString(*f), want);
  // The decoder takes the metadata without its 2-byte length prefix, hence the 20 bytes from
  // offset 2.
  auto meta = DecodeXUDPMeta(std::span(*f).subspan(2, 20));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->status, kMuxStatusNew);
  EXPECT_EQ(meta->addr->String(), "1.2.3.4:53");
  EXPECT_FALSE(DecodeXUDPMeta(Str("\x00\x00\x02\x01\x02\x00\x35\x09")));
}

}  // namespace
}  // namespace zelk::vmess::codec
