/*
 * Checks the address conversions by their text and type byte, and the UDP framing by encoding one
 * datagram, decoding it and then damaging it. The error texts are compared literally, so rewording
 * one in the codec breaks these tests.
 */
#include "kernel/transport/socks5/addr.h"

#include <gtest/gtest.h>

namespace zelk::socks5 {
namespace {

TEST(SocksAddrTest, ParseAddrForms) {
  EXPECT_EQ(String(*ParseAddr("1.2.3.4:80")), "1.2.3.4:80");
  EXPECT_EQ((*ParseAddr("[::ffff:1.2.3.4]:80"))[0], std::byte{AtypIPv4});
  EXPECT_EQ((*ParseAddr("[2001:db8::1]:443"))[0], std::byte{AtypIPv6});
  EXPECT_EQ(String(*ParseAddr("example.com:8080")), "example.com:8080");
  EXPECT_FALSE(ParseAddr("example.com"));
  EXPECT_FALSE(ParseAddr("example.com:70000"));
  // This and the next line pin the limit of the one-byte name length.
  EXPECT_FALSE(ParseAddr(std::string(256, 'a') + ":1"));
  EXPECT_TRUE(ParseAddr(std::string(255, 'a') + ":1"));
  EXPECT_FALSE(ParseAddrToSocksAddr(netio::Addr{}));
  // The mapped address that ParseAddr shortened to type 1 above keeps its 16 bytes here.
  auto mapped = AddrFromStdAddrPort(*netio::ParseIP("::ffff:1.2.3.4"), 1);
  EXPECT_EQ(mapped[0], std::byte{AtypIPv6});
  EXPECT_EQ(AddrFromStdAddrPort(std::nullopt, 1).size(), 19u);
}

TEST(SocksAddrTest, UDPPacketCodec) {
  auto addr = *ParseAddr("10.0.0.1:53");
  const std::byte payload[] = {std::byte{'h'}, std::byte{'i'}};
  auto pkt = EncodeUDPPacket(addr, payload);
  ASSERT_TRUE(pkt);
  auto d = DecodeUDPPacket(*pkt);
  ASSERT_TRUE(d);
  EXPECT_EQ(String(d->addr), "10.0.0.1:53");
  EXPECT_EQ(d->payload.size(), 2u);
  EXPECT_EQ(EncodeUDPPacket({}, payload).error().Message(), "address is invalid");
  // One header byte is wrong at a time, so each message can be tied to its own check.
  std::vector<std::byte> frag = *pkt;
  frag[2] = std::byte{1};
  EXPECT_EQ(DecodeUDPPacket(frag).error().Message(), "discarding fragmented payload");
  frag[2] = std::byte{0};
  frag[0] = std::byte{1};
  EXPECT_EQ(DecodeUDPPacket(frag).error().Message(), "reserved fields should be zero");
  EXPECT_EQ(DecodeUDPPacket(std::span(*pkt).first(4)).error().Message(), "insufficient length of packet");
  // Six bytes pass the minimum of five but leave 3 of the 7 address bytes; the four above fail the
  // minimum itself.
  EXPECT_EQ(DecodeUDPPacket(std::span(*pkt).first(6)).error().Message(), "failed to read UDP header");
  EXPECT_EQ(ReplyError(8).Message(), "SOCKS error: 8");
}

}  // namespace
}  // namespace zelk::socks5
