#include "kernel/transport/kcp/fec.h"

#include <gtest/gtest.h>

#include "kernel/transport/kcp/segment.h"

namespace zelk::kcp {
namespace {

constexpr size_t kCryptRoom = 20;

buf::Buffer DataPacket(size_t payload, uint8_t fill) {
  auto b = buf::Buffer::New(kCryptRoom + kFecHeaderSizePlus2 + payload);
  (void)b.Extend(kCryptRoom + kFecHeaderSizePlus2 + payload);
  std::fill(b.Bytes().begin() + kCryptRoom + kFecHeaderSizePlus2, b.Bytes().end(), std::byte{fill});
  return b;
}

// A group of 4 + 2 with two data packets lost: the decoder rebuilds both from the parity,
// each from its size field on, with the size that the encoder stamped.
TEST(Fec, LostDataPacketsAreRebuilt) {
  FecEncoder enc(*ReedSolomon::New(4, 2), kCryptRoom, 0);
  FecDecoder dec(*ReedSolomon::New(4, 2));
  std::vector<buf::Buffer> sent;
  std::vector<buf::Buffer> parity;
  for (int i = 0; i < 4; ++i) {
    auto p = DataPacket(30 + size_t(i) * 11, uint8_t(0x40 + i));
    auto out = enc.Encode(p);
    EXPECT_EQ(out.empty(), i < 3);
    for (auto& q : out) parity.push_back(std::move(q));
    sent.push_back(std::move(p));
  }
  ASSERT_EQ(parity.size(), 2u);
  for (int i = 0; i < 4; ++i) {
    auto h = sent[size_t(i)].Bytes().subspan(kCryptRoom);
    EXPECT_EQ(LoadLe32(h.data()), uint32_t(i));
    EXPECT_EQ(LoadLe16(h.data() + 4), kFecTypeData);
    EXPECT_EQ(LoadLe16(h.data() + 6), 2 + 30 + i * 11);
  }
  EXPECT_EQ(LoadLe32(parity[1].Bytes().data() + kCryptRoom), 5u);
  EXPECT_EQ(LoadLe16(parity[1].Bytes().data() + kCryptRoom + 4), kFecTypeParity);

  auto feed = [&](const buf::Buffer& b) { return dec.Decode(b.Bytes().subspan(kCryptRoom)); };
  EXPECT_TRUE(feed(sent[0]).empty());
  EXPECT_TRUE(feed(sent[3]).empty());
  EXPECT_TRUE(feed(parity[0]).empty());
  auto rebuilt = feed(parity[1]);
  ASSERT_EQ(rebuilt.size(), 2u);
  for (int k = 0; k < 2; ++k) {
    auto want = sent[size_t(k + 1)].Bytes().subspan(kCryptRoom + kFecHeaderSize);
    size_t size = LoadLe16(rebuilt[size_t(k)].data());
    ASSERT_EQ(size, want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), rebuilt[size_t(k)].begin()));
  }
  // The group is done: a late shard rebuilds nothing again.
  EXPECT_TRUE(feed(sent[1]).empty());
}

TEST(Fec, MalformedShardsAreIgnored) {
  FecDecoder dec(*ReedSolomon::New(2, 1));
  std::vector<std::byte> shard(12, std::byte{0});
  StoreLe32(shard.data(), 2);  // index 2 is parity, but typed as data
  StoreLe16(shard.data() + 4, kFecTypeData);
  EXPECT_TRUE(dec.Decode(shard).empty());
  EXPECT_TRUE(dec.Decode(std::span(shard).first(5)).empty());
  StoreLe16(shard.data() + 4, 0x1234);
  EXPECT_TRUE(dec.Decode(shard).empty());
}

}  // namespace
}  // namespace zelk::kcp
