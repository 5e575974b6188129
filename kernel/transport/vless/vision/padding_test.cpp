/*
 * Checks padding, reshaping and TLS filtering on hand-built buffers and records. Padding lengths
 * are random, so the tests read them back from the frame header and compare them with a range and
 * with the frame's total size. The filter tests feed whole packets to a fresh TrafficState and
 * look at the fields it leaves behind.
 */
#include "kernel/transport/vless/vision/padding.h"

#include <gtest/gtest.h>

#include "kernel/transport/vless/vision/filter.h"

namespace zelk::vision {
namespace {

utils::UUID PaddingID() { return *utils::UUID::FromString("b831381d-6324-4d53-ad4f-8cda48b30811"); }

size_t Be16(const buf::Buffer& b, size_t at) { return size_t(b.Bytes()[at]) << 8 | size_t(b.Bytes()[at + 1]); }

buf::Buffer Content(size_t n) {
  auto b = buf::Buffer::New(kHeaderLen + n + kRearHeadroom);
  (void)b.Reserve(kHeaderLen);
  std::vector<std::byte> bytes(n, std::byte{0x42});
  b.Write(bytes);
  return b;
}

TEST(VisionPadding, OnlyTheFirstFrameCarriesTheUserID) {
  std::optional<utils::UUID> user = PaddingID();
  auto first = buf::Buffer();
  ApplyPadding(first, CommandPaddingContinue, user, true);
  EXPECT_FALSE(user);
  ASSERT_GE(first.Len(), kHeaderLen);
  EXPECT_EQ(std::memcmp(first.Bytes().data(), PaddingID().Bytes().data(), 16), 0);
  EXPECT_EQ(first.Bytes()[16], std::byte{CommandPaddingContinue});
  EXPECT_EQ(Be16(first, 17), 0u);
  size_t padding = Be16(first, 19);
  EXPECT_GE(padding, 900u);
  EXPECT_LT(padding, 1400u);
  EXPECT_EQ(first.Len(), kHeaderLen + padding);

  // user is empty by now, so the command sits at offset 0 and the lengths at 1 and 3, instead of
  // 16, 17 and 19.
  auto second = Content(10);
  ApplyPadding(second, CommandPaddingEnd, user, false);
  EXPECT_EQ(second.Bytes()[0], std::byte{CommandPaddingEnd});
  EXPECT_EQ(Be16(second, 1), 10u);
  EXPECT_EQ(second.Len(), kShortHeaderLen + 10 + Be16(second, 3));
}

TEST(VisionPadding, LengthsByContentAndTraffic) {
  struct Case {
    size_t n;
    bool tls;
    size_t min, max;  // padding range, inclusive
  };
  // For 899 bytes with TLS the padding is RandomBelow(500) + 1, hence 1 to 500; 1000 bytes are
  // past the 900-byte bound and get none.
  for (auto c :
       {Case{100, true, 800, 1299}, Case{1000, true, 0, 0}, Case{100, false, 0, 255}, Case{899, true, 1, 500}}) {
    for (int i = 0; i < 50; ++i) {
      std::optional<utils::UUID> none;
      auto b = Content(c.n);
      ApplyPadding(b, CommandPaddingContinue, none, c.tls);
      size_t padding = Be16(b, 3);
      EXPECT_GE(padding, c.min) << c.n;
      EXPECT_LE(padding, c.max) << c.n;
      EXPECT_EQ(b.Len(), kShortHeaderLen + c.n + padding);
    }
  }
}

TEST(VisionPadding, BufferWithoutRoomIsCopiedOnce) {
  std::optional<utils::UUID> user = PaddingID();
  std::vector<std::byte> payload(300, std::byte{7});
  // Room for exactly 300 bytes with nothing reserved in front leaves no place for the 21-byte
  // header, which forces the copy.
  auto b = buf::Buffer::New(300);
  b.Write(payload);
  ApplyPadding(b, CommandPaddingContinue, user, true);
  EXPECT_EQ(Be16(b, 17), 300u);
  EXPECT_EQ(b.Bytes()[kHeaderLen], std::byte{7});
  EXPECT_EQ(b.Bytes()[kHeaderLen + 299], std::byte{7});
}

TEST(VisionReshape, CutsWithoutRecordsAt4096) {
  auto pieces = ReshapeBuffer(Content(20000), kHeaderLen, kRearHeadroom);
  std::vector<size_t> sizes;
  for (auto& p : pieces) sizes.push_back(p.Len());
  // Three cuts of 4096 take 12288 of the 20000 bytes; the 7712 left are below the limit of 8171
  // and come last, uncut.
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 4096, 7712}));
  EXPECT_GE(pieces.front().Start(), kHeaderLen);
  EXPECT_EQ(ReshapeBuffer(Content(8170), 0, 0).size(), 1u);
}

TEST(VisionReshape, CutsInFrontOfTheLastApplicationRecord) {
  auto b = Content(9000);
  auto bytes = b.Bytes();
  // Offset 5000 lies between 21 and 8171, so the cut falls there rather than at 4096 and leaves
  // 4000 bytes for the second piece.
  bytes[5000] = std::byte{0x17};
  bytes[5001] = std::byte{0x03};
  bytes[5002] = std::byte{0x03};
  auto pieces = ReshapeBuffer(std::move(b), kHeaderLen, kRearHeadroom);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].Len(), 5000u);
  EXPECT_EQ(pieces[1].Bytes()[0], std::byte{0x17});
}

// A TLS 1.3 ServerHello record with a 32-byte session id, the suite and the supported
// versions extension.
std::vector<std::byte> ServerHello(uint16_t suite, bool tls13 = true) {
  std::vector<uint8_t> body{0x03, 0x03};
  body.insert(body.end(), 32, 0xAA);  // random
  body.push_back(32);
  body.insert(body.end(), 32, 0xBB);  // session id
  body.push_back(uint8_t(suite >> 8));
  body.push_back(uint8_t(suite));
  body.push_back(0);  // compression
  std::vector<uint8_t> ext = tls13 ? std::vector<uint8_t>{0x00, 0x2B, 0x00, 0x02, 0x03, 0x04}
                                   : std::vector<uint8_t>{0xFF, 0x01, 0x00, 0x01, 0x00, 0x00};
  body.push_back(0);
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> hs{0x02, 0, uint8_t(body.size() >> 8), uint8_t(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  // With six extension bytes, body is 78 bytes and hs 82, so the record is 87 bytes long, past the
  // 79 that FilterTLS asks for before it reads the suite.
  std::vector<uint8_t> rec{0x16, 0x03, 0x03, uint8_t(hs.size() >> 8), uint8_t(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  auto b = std::as_bytes(std::span(rec));
  return {b.begin(), b.end()};
}

TEST(VisionFilter, ServerHelloDecidesDirectMode) {
  struct Case {
    uint16_t suite;
    bool tls13;
    bool direct;
  };
  // 0x1305 has a name but is excluded, 0xC02F has no name, and the last case lacks the TLS 1.3
  // extension, so these three leave enable_xtls false.
  for (auto c : {Case{0x1301, true, true}, Case{0x1303, true, true}, Case{0x1305, true, false},
                 Case{0xC02F, true, false}, Case{0x1301, false, false}}) {
    TrafficState t;
    EXPECT_EQ(t.FilterTLS(ServerHello(c.suite, c.tls13)), 0);
    EXPECT_TRUE(t.is_tls);
    EXPECT_TRUE(t.is_tls12_or_above);
    EXPECT_EQ(t.cipher, c.suite);
    EXPECT_EQ(t.enable_xtls, c.direct) << c.suite;
    EXPECT_EQ(t.packets_to_filter, 0);  // the version is known either way
  }
}

TEST(VisionFilter, ClientHelloAndPlainTraffic) {
  TrafficState t;
  // The version bytes 0x03 0x01 miss the three-byte server pattern, so the two-byte client pattern
  // matches and the 0x01 at offset 5 marks a ClientHello.
  std::vector<std::byte> hello{std::byte{0x16}, std::byte{0x03}, std::byte{0x01}, std::byte{0},
                               std::byte{5},    std::byte{0x01}, std::byte{0}};
  EXPECT_EQ(t.FilterTLS(hello), 0);
  EXPECT_TRUE(t.is_tls);
  EXPECT_FALSE(t.is_tls12_or_above);
  EXPECT_EQ(t.packets_to_filter, 7);

  TrafficState plain;
  auto text = std::as_bytes(std::span(std::string_view("GET / HTTP/1.1\r\n")));
  // Each of the eight calls uses up one count; the ninth returns 0 because filtering is over, not
  // because a pattern matched at the start.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(plain.FilterTLS(text), -1);
  EXPECT_EQ(plain.packets_to_filter, 0);
  EXPECT_EQ(plain.FilterTLS(text), 0);
  EXPECT_FALSE(plain.is_tls);
}

}  // namespace
}  // namespace zelk::vision
