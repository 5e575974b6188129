// The address field on its own: reading every type, text and SOCKS forms, and the addresses
// built from connection metadata and network addresses.
#include "kernel/transport/tuic/v5/address.h"

#include <gtest/gtest.h>

#include "kernel/transport/tuic/v5/test_support.h"

namespace zelk::tuic::v5 {
namespace {

using testing::Cat;
using testing::Domain;
using testing::Hex;
using testing::ShowHex;
using testing::Text;

// Starts from an empty vector, because WriteTo appends; the result is the address and nothing
// else.
std::vector<std::byte> Encode(const Address& a) {
  std::vector<std::byte> out;
  a.WriteTo(out);
  return out;
}

TEST(TuicAddress, ReadsEveryTypeAndWritesItBack) {
  struct Case {
    const char* wire;
    uint8_t type;
    // Counts ADDR as held, so the domain "abc" has 4: its length byte and three letters.
    size_t addr_len;
    uint16_t port;
  };
  const Case cases[] = {
      {"00 03 61 62 63 00 50", 0, 4, 80},
      {"01 0a 00 00 01 1f 90", 1, 4, 8080},
      {"02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 ff ff", 2, 16, 65535},
      {"ff", 0xFF, 0, 0},
      // A type nobody defined: no address bytes, but a port.
      {"07 12 34", 7, 0, 0x1234},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto wire = Hex(c.wire);
    ByteReader r(wire);
    auto a = ReadAddress(r);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    EXPECT_EQ(a->TYPE, c.type);
    EXPECT_EQ(a->ADDR.size(), c.addr_len);
    EXPECT_EQ(a->PORT, c.port);
    // Nothing may be left over or read twice. For type 7 that means three bytes: the type and the
    // port 12 34.
    EXPECT_EQ(r.Consumed(), wire.size());
    EXPECT_EQ(Encode(*a), wire) << ShowHex(Encode(*a));
    // Checked against addr_len and not the wire, because the lone "ff" encodes to one byte while
    // BytesLen gives 3.
    EXPECT_EQ(a->BytesLen(), c.addr_len + 3);
  }
}

// 255 is the largest length the single length byte can hold, so this is the upper edge of what can
// be read.
TEST(TuicAddress, ADomainOf255BytesIsReadWhole) {
  std::vector<std::byte> wire = {std::byte(0), std::byte(255)};
  wire.insert(wire.end(), 255, std::byte('a'));
  wire.push_back(std::byte(1));
  // The port is big-endian: 1 * 256 + 187 = 443.
  wire.push_back(std::byte(187));
  ByteReader r(wire);
  auto a = ReadAddress(r);
  ASSERT_TRUE(a.has_value());
  // The length byte plus 255 letters; String must leave that first byte out again.
  EXPECT_EQ(a->ADDR.size(), 256u);
  EXPECT_EQ(a->ADDR[0], std::byte(255));
  EXPECT_EQ(a->PORT, 443);
  EXPECT_EQ(a->String(), std::string(255, 'a') + ":443");
}

TEST(TuicAddress, TextForms) {
  struct Case {
    Address addr;
    const char* text;
  };
  const Case cases[] = {
      {Domain("example.com", 443), "example.com:443"},
      {Domain("a:b", 80), "[a:b]:80"},
      {Address{AddressTypeIPv4, Hex("c0 a8 01 02"), 53}, "192.168.1.2:53"},
      {Address{AddressTypeIPv6, Hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"), 443}, "[2001:db8::1]:443"},
      // Not a domain: the length of the bytes decides.
      {Address{7, Hex("0a 00 00 01"), 1}, "10.0.0.1:1"},
      {Address{AddressTypeIPv4, Hex("0a 00 00"), 1}, "invalid AddrPort"},
      {Address{AddressTypeNone, {}, 0}, "invalid AddrPort"},
  };
  // A domain goes by its type, everything else by the length of its bytes. Three bytes of type
  // IPv4 therefore have no valid text, while four bytes of the unknown type 7 print as an IPv4
  // address.
  for (const auto& c : cases) EXPECT_EQ(c.addr.String(), c.text);
}

TEST(TuicAddress, SocksAndUdpForms) {
  // Type 0 turns into SOCKS type 3; the length byte 02, the letters and the port are the same in
  // both forms.
  EXPECT_EQ(Domain("ab", 80).SocksAddr(), Hex("03 02 61 62 00 50"));
  // 258 is 0x0102, whose two bytes differ, so a swapped byte order would show.
  EXPECT_EQ((Address{AddressTypeIPv4, Hex("01 02 03 04"), 258}).SocksAddr(), Hex("01 01 02 03 04 01 02"));
  EXPECT_EQ((Address{AddressTypeIPv6, std::vector<std::byte>(16), 1}).SocksAddr(),
            Cat(Hex("04"), std::vector<std::byte>(16), Hex("00 01")));
  // A type without a SOCKS counterpart becomes 0, and the port still follows.
  EXPECT_EQ((Address{9, {}, 5}).SocksAddr(), Hex("00 00 05"));
  // The SOCKS form reads back to the same destination.
  EXPECT_EQ(socks5::String(Domain("example.com", 443).SocksAddr()), "example.com:443");

  auto udp = Address{AddressTypeIPv4, Hex("7f 00 00 01"), 5353}.UDPAddr();
  EXPECT_EQ(udp.String(), "127.0.0.1:5353");
  EXPECT_EQ((Address{AddressTypeIPv6, Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"), 53}.UDPAddr().String()),
            "[::1]:53");
  // ADDR holds 02 61 62, three bytes, which is no IP length.
  EXPECT_FALSE(Domain("ab", 80).UDPAddr().ip.has_value());
}

TEST(TuicAddress, FromMetadata) {
  api::Metadata by_name;
  by_name.Host = "example.com";
  by_name.DstIP = netio::ParseIP("1.2.3.4");
  by_name.DstPort = 443;
  // The IP is set as well but must not appear: the result is the domain, with 0b for its 11
  // letters and 01 bb for port 443.
  EXPECT_EQ(Encode(*NewAddress(by_name)), Cat(Hex("00 0b"), Text("example.com"), Hex("01 bb")));

  api::Metadata v4;
  v4.DstIP = netio::ParseIP("1.2.3.4");
  v4.DstPort = 80;
  EXPECT_EQ(Encode(*NewAddress(v4)), Hex("01 01 02 03 04 00 50"));

  // An IPv4-mapped IPv6 destination stays IPv6 here.
  api::Metadata mapped;
  mapped.DstIP = netio::ParseIP("::ffff:1.2.3.4");
  mapped.DstPort = 80;
  // Type 2 with all 16 bytes, ff ff before the IPv4 part. FromIpAndPort below expects the opposite
  // of NewAddressAddrPort, which unmaps.
  EXPECT_EQ(Encode(*NewAddress(mapped)), Hex("02 00 00 00 00 00 00 00 00 00 00 ff ff 01 02 03 04 00 50"));

  api::Metadata nothing;
  // Type 0, length 0 and port 0: metadata without host and IP still encodes and is not an error.
  EXPECT_EQ(Encode(*NewAddress(nothing)), Hex("00 00 00 00"));

  api::Metadata too_long;
  too_long.Host = std::string(256, 'a');
  auto refused = NewAddress(too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "tuic: host name of 256 bytes does not fit an address");
  // One letter less makes 255, which fits; ADDR is then 256 long with its length byte.
  too_long.Host.pop_back();
  EXPECT_EQ(NewAddress(too_long)->ADDR.size(), 256u);
}

TEST(TuicAddress, FromIpAndPort) {
  auto mapped = NewAddressAddrPort(netio::ParseIP("::ffff:10.1.2.3"), 7);
  EXPECT_EQ(Encode(mapped), Hex("01 0a 01 02 03 00 07"));
  auto v6 = NewAddressAddrPort(netio::ParseIP("2001:db8::2"), 7);
  EXPECT_EQ(Encode(v6), Hex("02 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 02 00 07"));
  auto invalid = NewAddressAddrPort(std::nullopt, 9);
  EXPECT_EQ(invalid.TYPE, AddressTypeIPv6);
  EXPECT_TRUE(invalid.ADDR.empty());
  EXPECT_EQ(invalid.PORT, 9);
}

TEST(TuicAddress, FromNetworkAddress) {
  // An address that carries an IP goes through NewAddressAddrPort, so the mapped form comes out as
  // plain IPv4 of type 1.
  auto ip = NewAddressNetAddr(netio::Addr::FromIP("udp", *netio::ParseIP("::ffff:127.0.0.1"), 53));
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(Encode(*ip), Hex("01 7f 00 00 01 00 35"));

  // A name that is an IP literal in text becomes that IP.
  auto literal = NewAddressNetAddr(netio::Addr::FromFqdn("udp", "192.0.2.9", 80));
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(Encode(*literal), Hex("01 c0 00 02 09 00 50"));

  auto name = NewAddressNetAddr(netio::Addr::FromFqdn("udp", "example.org", 443));
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->TYPE, AddressTypeDomain);
  EXPECT_EQ(name->ADDR, Cat(Hex("0b"), Text("example.org")));
  EXPECT_EQ(name->PORT, 443);

  // With neither IP nor name the text gives no host and port, so the call fails, unlike NewAddress
  // with empty metadata.
  EXPECT_FALSE(NewAddressNetAddr(netio::Addr{}).has_value());
}

TEST(TuicAddress, CutAddressesEndWithTheReadersError) {
  // "EOF" means that a field found no bytes at all, "unexpected EOF" that it found too few. So "01
  // 01 02 03 04" gives "EOF", as the IPv4 bytes are complete and the port has none, while "07 01"
  // has one of two port bytes. A plain "EOF" therefore does not prove that the input was empty.
  for (auto [wire, error] : {std::pair{"", "EOF"},
                             {"00", "EOF"},
                             {"00 02 61", "unexpected EOF"},
                             {"02 00 00", "unexpected EOF"},
                             {"01 01 02 03 04", "EOF"},
                             {"07 01", "unexpected EOF"}}) {
    SCOPED_TRACE(wire);
    auto b = Hex(wire);
    ByteReader r(b);
    auto a = ReadAddress(r);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), error);
  }
}

}  // namespace
}  // namespace zelk::tuic::v5
