/*
 * Checks the bytes of the VLESS request header, the addons encoding and the conversion between
 * socks and VLESS addresses. The request tests build a DstAddr, pass it through the Header helper
 * and compare the result with expected bytes, lengths or offsets. The addons tests marshal and
 * unmarshal values directly, with broken input as well. No state is shared between tests, so they
 * can run in any order.
 */
#include "kernel/transport/vless/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::vless {
namespace {

std::vector<std::byte> Bytes(std::string_view s) {
  auto b = std::as_bytes(std::span(s));
  return {b.begin(), b.end()};
}

utils::UUID FixtureID() { return *utils::UUID::FromString("b831381d-6324-4d53-ad4f-8cda48b30811"); }

// The buffer gets its size from RequestHeaderLen before PutRequestHeader fills it, so each caller
// also tests that the two agree on the layout.
std::vector<std::byte> Header(const DstAddr& dst, std::span<const std::byte> addons) {
  std::vector<std::byte> out(RequestHeaderLen(dst, addons.size()));
  PutRequestHeader(out, FixtureID(), addons, dst);
  return out;
}

TEST(VlessRequest, StreamToDomainWithoutAddons) {
  DstAddr dst{.AddrType = AtypDomainName, .Addr = {}, .Port = 443};
  // A domain address carries its own length byte in Addr: 11, then the 11 characters of
  // "example.com".
  dst.Addr.push_back(std::byte{11});
  auto name = Bytes("example.com");
  dst.Addr.insert(dst.Addr.end(), name.begin(), name.end());
  auto h = Header(dst, {});
  std::vector<std::byte> want{std::byte{0}};
  for (auto b : FixtureID().Bytes()) want.push_back(std::byte{b});
  // In order: addons length 0, command TCP, port 443 as 0x01 0xBB (high byte first), address type
  // 2 and the name's length 0x0B.
  for (int b : {0x00, 0x01, 0x01, 0xBB, 0x02, 0x0B}) want.push_back(std::byte(b));
  want.insert(want.end(), name.begin(), name.end());
  EXPECT_EQ(h, want);
}

TEST(VlessRequest, VisionAddonsAreEighteenBytes) {
  Addons a{.Flow = std::string(XRV)};
  auto enc = a.Marshal();
  ASSERT_EQ(enc.size(), 18u);
  EXPECT_EQ(enc[0], std::byte{0x0A});
  EXPECT_EQ(enc[1], std::byte{0x10});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(enc.data() + 2), 16), XRV);
  DstAddr dst{.AddrType = AtypIPv4, .Addr = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}}, .Port = 80};
  auto h = Header(dst, enc);
  // The fixed part is 22 bytes: version 1, user id 16, addons length 1, command 1, port 2, address
  // type 1. With 18 bytes of addons the command moves from offset 18 to 36.
  ASSERT_EQ(h.size(), 22u + 18 + 4);
  EXPECT_EQ(h[17], std::byte{18});
  EXPECT_EQ(h[18 + 18], std::byte{CommandTCP});
}

TEST(VlessRequest, MuxEndsAfterTheCommand) {
  DstAddr dst{.UDP = true,
              .AddrType = AtypIPv4,
              .Addr = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}},
              .Port = 53,
              .Mux = true};
  auto h = Header(dst, {});
  // Version, id, addons length and command make 1 + 16 + 1 + 1 = 19. Mux wins over UDP although
  // both are set.
  ASSERT_EQ(h.size(), 19u);
  EXPECT_EQ(h.back(), std::byte{CommandMux});
  dst.Mux = false;
  EXPECT_EQ(Header(dst, {})[18], std::byte{CommandUDP});
}

TEST(VlessAddons, RoundTripAndTextForm) {
  Addons a{.Flow = "xtls-rprx-vision", .Seed = {std::byte{1}, std::byte{'a'}}};
  auto back = Addons::Unmarshal(a.Marshal());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  EXPECT_EQ(a.String(), R"(Flow:"xtls-rprx-vision" Seed:"\001a")");
  EXPECT_EQ(GetFlow(nullptr), "");
  EXPECT_TRUE(GetSeed(nullptr).empty());
  a.Reset();
  EXPECT_TRUE(a.Marshal().empty());
}

TEST(VlessAddons, MalformedEncodingsFail) {
  // The first input promises 16 bytes (0x10) but supplies 4, and the last stops before its length.
  for (std::string bad : {std::string("\x0A\x10xtls"), std::string("\x08\x01"), std::string("\x0A")}) {
    EXPECT_FALSE(Addons::Unmarshal(Bytes(bad))) << bad.size();
  }
  // Unknown fields are skipped.
  auto ok = Addons::Unmarshal(Bytes(std::string("\x18\x05\x0A\x01x", 5)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Flow, "x");
}

TEST(VlessAddr, SocksFormBothWays) {
  struct Case {
    std::string hostport;
    uint8_t type;
    size_t addr_len;
  };
  // The domain case expects 12 because the length byte is counted with the 11 characters.
  for (const auto& c : {Case{"1.2.3.4:80", AtypIPv4, 4}, Case{"[2001:db8::1]:443", AtypIPv6, 16},
                        Case{"example.com:8080", AtypDomainName, 12}}) {
    auto socks = socks5::ParseAddr(c.hostport);
    ASSERT_TRUE(socks);
    auto d = DstAddrFromSocks(*socks, true);
    ASSERT_TRUE(d) << c.hostport;
    EXPECT_EQ(d->AddrType, c.type);
    EXPECT_EQ(d->Addr.size(), c.addr_len);
    EXPECT_TRUE(d->UDP);
    EXPECT_EQ(ToSocksAddr(*d), *socks);
  }
  EXPECT_FALSE(DstAddrFromSocks(Bytes("\x05"), false));
}

}  // namespace
}  // namespace zelk::vless
