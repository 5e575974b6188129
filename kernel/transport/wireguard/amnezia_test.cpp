// AmneziaWG's wire changes against byte fixtures written by hand from its format: special
// packets rendered from their tags, message types and ranges, and received messages told
// apart by their prefix, size and type.
#include "kernel/transport/wireguard/amnezia.h"

#include <gtest/gtest.h>

#include "kernel/transport/wireguard/noise.h"

namespace zelk::transport::wireguard {
namespace {

// Fills every random run with 0, 1, 2, ... across the whole packet.
uint8_t nextRandom = 0;
// The count carries on from call to call and wraps from 255 to 0, so a test sets nextRandom before
// it renders. It is a global because Render takes a plain function pointer, which cannot carry
// state.
void Counting(std::span<uint8_t> out) {
  for (auto& b : out) b = nextRandom++;
}

TEST(AmneziaWG, SpecialPacketRendersItsTags) {
  // Hexadecimal digits in either case, with a space, a tab or nothing at all between tags.
  auto p = SpecialPacket::Parse("<b 0xC0ffee> <c><t>\t<rc 3><rd 2><r 2>");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Size(), 3u + 4 + 4 + 3 + 2 + 2);
  nextRandom = 0;
  const auto bytes = p->Render(0x01020304, 0x5f5e1000, Counting);
  // The counter and the time come out big-endian. The random runs share one sequence in tag order:
  // 0, 1, 2 become a, b, c, then 3, 4 become the digits 3, 4, and the raw run gets 5, 6.
  const std::vector<uint8_t> want = {0xc0, 0xff, 0xee, 0x01, 0x02, 0x03, 0x04, 0x5f, 0x5e,
                                     0x10, 0x00, 'a',  'b',  'c',  '3',  '4',  0x05, 0x06};
  EXPECT_EQ(bytes, want);
  // Letters and digits stay in their alphabets whatever the random bytes are.
  auto words = SpecialPacket::Parse("<rc 64><rd 64>");
  // From 200 the 128 bytes run up to 255 and then from 0 to 71, so the letters draw mostly on high
  // values and the digits on 8 to 71.
  nextRandom = 200;
  const auto text = words->Render(0, 0, Counting);
  for (size_t i = 0; i < 64; ++i) EXPECT_TRUE(std::isalpha(text[i])) << i;
  for (size_t i = 64; i < 128; ++i) EXPECT_TRUE(std::isdigit(text[i])) << i;
}

TEST(AmneziaWG, SpecialPacketRefusesBadTags) {
  // Each text is paired with the reason expected after the common start of the message. Positions
  // count from byte 0 and include skipped spaces. In the last case each run fits by itself, but
  // together they make 66000 bytes.
  const std::pair<const char*, const char*> cases[] = {
      {"", "no tags"},
      {"<b 0x>", "<b> needs an even number of hexadecimal digits"},
      {"<b c0ffee>", "<b> takes hexadecimal bytes after 0x"},
      {"<b 0xzz>", "<b> holds a character that is not hexadecimal"},
      {"<r 0>", "<r> takes a length from 1 to 65507"},
      {"<rd x>", "<rd> takes a length from 1 to 65507"},
      {"<c 4>", "unknown tag <c 4>"},
      {"<q>", "unknown tag <q>"},
      {"<r 10", "unterminated tag at byte 0"},
      {"<t> c", "expected '<' at byte 4"},
      {"<r 60000><r 6000>", "longer than 65507 bytes"},
  };
  for (const auto& [text, why] : cases) {
    auto p = SpecialPacket::Parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().Message(), std::string("amnezia-wg-option: invalid special packet: ") + why) << text;
  }
}

TEST(AmneziaWG, MessageTypesAreValuesOrRanges) {
  EXPECT_EQ(ParseTypeRange("", 3)->lo, 3u);
  EXPECT_EQ(ParseTypeRange("", 3)->hi, 3u);
  EXPECT_EQ(ParseTypeRange("4294967295", 1)->lo, 4294967295u);
  const auto r = *ParseTypeRange("100-102", 1);
  EXPECT_EQ(r.lo, 100u);
  EXPECT_EQ(r.hi, 102u);
  // Three types make the draw 100 + random % 3, so 2 gives 102 and 3 wraps round to 100.
  EXPECT_EQ(r.Pick(0), 100u);
  EXPECT_EQ(r.Pick(2), 102u);
  EXPECT_EQ(r.Pick(3), 100u);
  const TypeRange all{0, 0xffffffff};
  // The full range holds 2^32 types, a width that needs 64 bits: in 32 bits it would be 0 and the
  // modulo would divide by zero.
  EXPECT_EQ(all.Pick(0xffffffff), 0xffffffffu);
  for (const char* bad : {"x", "5-", "-5", "9-7", "1-4294967296", " 5"})
    EXPECT_EQ(ParseTypeRange(bad, 1).error().Message(), std::string("amnezia-wg-option: invalid message type ") + bad);
}

// A message of `size` WireGuard bytes behind `prefix` bytes of 0xAA, with `type` in front.
std::vector<uint8_t> Message(size_t prefix, size_t size, uint32_t type) {
  // size has to be at least 4, because the type overwrites the first four bytes behind the prefix.
  std::vector<uint8_t> m(prefix + size, 0);
  std::fill(m.begin(), m.begin() + static_cast<long>(prefix), 0xAA);
  WriteLE32(m, prefix, type);
  return m;
}

TEST(AmneziaWG, ReceivedMessagesAreToldApartByPrefixSizeAndType) {
  const Obfuscation o{.s1 = 10,
                      .s2 = 20,
                      .s3 = 5,
                      .s4 = 8,
                      .h1 = {1000, 1999},
                      .h2 = {2000, 2000},
                      .h3 = {3000, 3999},
                      .h4 = {4000, 4999}};
  ASSERT_TRUE(Validate(o));
  struct Case {
    const char* name;
    std::vector<uint8_t> m;
    uint32_t want;
    // Where the WireGuard message starts, which is the prefix size of its kind; not looked at when
    // want is 0.
    size_t offset;
  } cases[] = {
      {"initiation", Message(10, kInitiationSize, 1500), kTypeInitiation, 10},
      {"response", Message(20, kResponseSize, 2000), kTypeResponse, 20},
      {"cookie reply", Message(5, kCookieReplySize, 3999), kTypeCookieReply, 5},
      {"transport", Message(8, 100, 4000), kTypeTransport, 8},
      {"keepalive", Message(8, kMinTransportSize, 4999), kTypeTransport, 8},
      {"response type outside its range", Message(20, kResponseSize, 2001), 0, 0},
      {"initiation with another prefix", Message(11, kInitiationSize, 1500), 0, 0},
      {"WireGuard's own type", Message(8, 100, kTypeTransport), 0, 0},
      {"transport too short", Message(8, kMinTransportSize - 1, 4000), 0, 0},
      {"a junk datagram", std::vector<uint8_t>(3, 0xAA), 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The span points into c.m, so a copy is needed to show that the type field was not rewritten.
    const auto before = c.m;
    std::span<uint8_t> m(c.m);
    EXPECT_EQ(Deobfuscate(o, m), c.want);
    if (c.want == 0) continue;
    EXPECT_EQ(m.data(), c.m.data() + c.offset);
    EXPECT_EQ(ReadLE32(m, 0), ReadLE32(before, c.offset));  // the sender's type stays for the MACs
  }
}

TEST(AmneziaWG, ValidateRefusesOverlapsAndOversizes) {
  Obfuscation o;
  EXPECT_TRUE(Validate(o));  // WireGuard's own types
  o.h3 = {2, 2};
  EXPECT_EQ(Validate(o).error().Message(), "amnezia-wg-option: message types h2 and h3 overlap");
  o.h3 = {3, 3};
  // This range covers the default h1, h2 and h3 alike; the message expected names the pair with
  // h1.
  o.h4 = {1, 10};
  EXPECT_EQ(Validate(o).error().Message(), "amnezia-wg-option: message types h1 and h4 overlap");
  o.h4 = {4, 4};
  o.s3 = 1281;
  EXPECT_EQ(Validate(o).error().Message(), "amnezia-wg-option: invalid junk or padding sizes");
  // Back to a valid size, so that only jmin being above jmax can fail the last check.
  o.s3 = 0;
  o.jmin = 50;
  o.jmax = 40;
  EXPECT_FALSE(Validate(o));
}

}  // namespace
}  // namespace zelk::transport::wireguard
