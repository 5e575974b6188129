// Version 4 commands against byte fixtures written from the protocol: every command, the
// address whose port is always there, the token hash, and cut input.
#include "kernel/transport/tuic/v4/command.h"

#include <gtest/gtest.h>

#include "kernel/transport/tuic/v5/test_support.h"

namespace zelk::tuic::v4 {
namespace {

using v5::testing::Cat;
using v5::testing::Hex;
using v5::testing::ShowHex;

// Each command is compared byte for byte with a written-out fixture. The writers append to the
// vector they are given, so it is cleared between commands; otherwise the previous command would
// stand in front of the next.
TEST(TuicV4Command, Fixtures) {
  const Address ip4{v5::AddressTypeIPv4, Hex("7f 00 00 01"), 53};
  std::vector<std::byte> out;
  // The fixture reads: version 04, command 01, address type 00 for a domain, length 03, the bytes
  // of "a.b", then port 443 as 01 bb.
  Connect{v5::testing::Domain("a.b", 443)}.WriteTo(out);
  EXPECT_EQ(ShowHex(out), ShowHex(Hex("04 01 00 03 61 2e 62 01 bb")));
  out.clear();
  ASSERT_TRUE(WritePacket(out, 0x01020304, ip4, Hex("aa bb")));
  EXPECT_EQ(ShowHex(out), ShowHex(Hex("04 02 01 02 03 04 00 02 01 7f 00 00 01 00 35 aa bb")));
  // BytesLen must agree with what WritePacket appended: 2 bytes of head, 4 of association, 2 of
  // length, 7 of IPv4 address with port and 2 of payload, 17 in all.
  EXPECT_EQ((Packet{0x01020304, ip4, Hex("aa bb")}.BytesLen()), out.size());
  out.clear();
  Dissociate{0xdeadbeef}.WriteTo(out);
  EXPECT_EQ(ShowHex(out), ShowHex(Hex("04 03 de ad be ef")));
  out.clear();
  Response{Response::Failed}.WriteTo(out);
  EXPECT_EQ(ShowHex(out), ShowHex(Hex("04 ff ff")));
  out.clear();
  Authenticate a;
  a.TKN.fill(std::byte(0x11));
  a.WriteTo(out);
  EXPECT_EQ(out.size(), 34u);
  EXPECT_EQ(out[0], std::byte(4));
  EXPECT_EQ(out[1], std::byte(0));
  // The address type 0xFF still carries its port here.
  out.clear();
  WriteAddress(out, Address{v5::AddressTypeNone, {}, 80});
  EXPECT_EQ(ShowHex(out), ShowHex(Hex("ff 00 50")));
  // The overhead constant equals a packet with an IPv6 address and no payload: 2 + 4 + 2 + 19 = 27
  // bytes. A long domain name takes more than that.
  EXPECT_EQ(PacketOverheadV4, (Packet{0, Address{v5::AddressTypeIPv6, std::vector<std::byte>(16), 0}, {}}.BytesLen()));
}

TEST(TuicV4Command, ReadsBackAndRefusesOtherTypes) {
  // LEN is 00 0a, so ten bytes belong to the packet although twelve follow the address.
  auto bytes = Hex("04 02 00 00 00 07 00 0a 01 0a 00 00 01 00 35 00 01 02 03 04 05 06 07 08 09 ee ee");
  v5::ByteReader r(bytes);
  auto p = v4::ReadPacket(r);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->ASSOC_ID, 7u);
  EXPECT_EQ(p->ADDR.String(), "10.0.0.1:53");
  EXPECT_EQ(p->DATA.size(), 10u);  // LEN bytes; the trailing ones are left
  EXPECT_EQ(r.Consumed(), bytes.size() - 2);

  auto hb = Hex("04 04");
  v5::ByteReader h(hb);
  auto heartbeat = v4::ReadPacket(h);
  ASSERT_FALSE(heartbeat.has_value());
  EXPECT_EQ(heartbeat.error().Message(), "error command type: Heartbeat");
  EXPECT_EQ(String(CommandType(9)), "UnknowCommand: 0x9");
  EXPECT_EQ(String(CommandType::Response), "Response");

  auto resp = Hex("04 ff 01");
  v5::ByteReader rr(resp);
  auto head = v4::ReadCommandHead(rr);
  ASSERT_TRUE(head.has_value());
  auto response = v4::ReadResponseWithHead(*head, rr);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->RESULT, 1);

  // The cuts fall inside the head, inside the IPv4 address and inside the association number. A
  // head that cannot be read ends its case early, without a look at the message.
  for (const char* cut : {"04", "04 02 00 00 00 07 00 0a 01 0a", "04 03 de ad"}) {
    auto b = Hex(cut);
    v5::ByteReader c(b);
    auto x = v4::ReadCommandHead(c);
    if (!x) continue;
    std::string err;
    if (x->TYPE == CommandType::Packet) {
      auto y = v4::ReadPacketWithHead(*x, c);
      ASSERT_FALSE(y.has_value()) << cut;
      err = y.error().Message();
    } else {
      auto y = v4::ReadDissociateWithHead(*x, c);
      ASSERT_FALSE(y.has_value()) << cut;
      err = y.error().Message();
    }
    EXPECT_TRUE(err == "EOF" || err == "unexpected EOF") << err;
  }
}

TEST(TuicV4Command, TheTokenIsTheBlake3HashOfItsText) {
  auto empty = GenTKN("");
  EXPECT_EQ(ShowHex(std::vector<std::byte>(empty.begin(), empty.end())),
            ShowHex(Hex("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262")));
  // The server compares hashes and not texts, so different texts have to give different tokens.
  EXPECT_NE(GenTKN("a"), GenTKN("b"));
}

}  // namespace
}  // namespace zelk::tuic::v4
