/*
 * Builds DHCP messages byte by byte and checks the encoder and decoder against them. The discover
 * is read back at raw offsets, while replies come from ServerReply, pass through Bytes into
 * DecodeReply, and a decoded message then goes to DNSServers.
 */
#include "kernel/component/dhcp/message.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zelk::dhcp {
namespace {

std::vector<std::byte> Bytes(const std::vector<uint8_t>& v) {
  std::vector<std::byte> out(v.size());
  // An empty vector's data() may be null, and memcpy must not get a null pointer even for zero
  // bytes.
  if (!v.empty()) std::memcpy(out.data(), v.data(), v.size());
  return out;
}

// A server reply: the fixed part, the cookie and the given options.
std::vector<uint8_t> ServerReply(uint32_t xid, std::vector<uint8_t> options) {
  std::vector<uint8_t> m(236, 0);
  m[0] = 2;
  // Network byte order: for 0xA1B2C3D4 the shifts 24, 16, 8 and 0 put A1, B2, C3 and D4 at offsets
  // 4 to 7.
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(xid >> (24 - 8 * i));
  m.insert(m.end(), {99, 130, 83, 99});
  m.insert(m.end(), options.begin(), options.end());
  return m;
}

TEST(DHCPMessage, DiscoverCarriesTheFieldsAServerReads) {
  const uint8_t mac[] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t requested[] = {1, 3, 15, 6};
  auto m = EncodeDiscover(0xA1B2C3D4, mac, requested);
  ASSERT_TRUE(m);
  // The fixed part, cookie and options checked below take 236 + 4 + 10 = 250 bytes, so the encoder
  // has to pad to reach 300.
  ASSERT_GE(m->size(), 300u);
  const auto* p = reinterpret_cast<const uint8_t*>(m->data());
  EXPECT_EQ(p[0], 1);  // request
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(p[2], 6);
  EXPECT_EQ(std::vector<uint8_t>(p + 4, p + 8), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
  EXPECT_EQ(p[10], 0x80);  // broadcast flag
  EXPECT_EQ(std::vector<uint8_t>(p + 28, p + 34), std::vector<uint8_t>(mac, mac + 6));
  EXPECT_EQ(std::vector<uint8_t>(p + 236, p + 240), (std::vector<uint8_t>{99, 130, 83, 99}));
  EXPECT_EQ(std::vector<uint8_t>(p + 240, p + 250), (std::vector<uint8_t>{53, 1, 1, 55, 4, 1, 3, 15, 6, 255}));
  EXPECT_FALSE(EncodeDiscover(1, {}, requested));
}

TEST(DHCPMessage, OfferGivesItsDNSServersInOrder) {
  // Option 6 with two servers and a remainder of two bytes, after a pad.
  auto offer = DecodeReply(Bytes(ServerReply(7, {0, 53, 1, 2, 6, 10, 192, 0, 2, 53, 192, 0, 2, 54, 9, 9, 255})));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->xid, 7u);
  EXPECT_EQ(offer->messageType, msgtype::kOffer);
  auto servers = DNSServers(*offer);
  // Length 10 holds two addresses of 4 bytes; the trailing 9, 9 is no full address and is dropped
  // without failing the message.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].to_string(), "192.0.2.53");
  EXPECT_EQ(servers[1].to_string(), "192.0.2.54");
}

TEST(DHCPMessage, MalformedRepliesDoNotDecode) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      std::vector<uint8_t>(239, 0),  // shorter than fixed part and cookie
      [] {
        auto m = ServerReply(1, {});
        m[236] = 0;
        return m;
      }(),                                    // wrong cookie
      ServerReply(1, {6, 8, 192, 0, 2, 53}),  // option runs past the end
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeReply(Bytes(b))) << b.size();
  // No end mark follows the type here: a reply may stop right after a complete option, and a
  // missing option 6 gives an empty list, not an error.
  auto noDns = DecodeReply(Bytes(ServerReply(1, {53, 1, 5})));
  ASSERT_TRUE(noDns);
  EXPECT_EQ(noDns->messageType, msgtype::kAck);
  EXPECT_TRUE(DNSServers(*noDns).empty());
}

}  // namespace
}  // namespace zelk::dhcp
