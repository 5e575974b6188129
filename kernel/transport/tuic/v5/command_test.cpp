// Commands against byte fixtures written from the protocol: a head of version 5 and the
// command's type, big-endian fields, the address type, its bytes and the port.
#include "kernel/transport/tuic/v5/command.h"

#include <gtest/gtest.h>

#include "kernel/transport/tuic/v5/test_support.h"

namespace zelk::tuic::v5 {
namespace {

using testing::Domain;
using testing::Hex;
using testing::ShowHex;
using testing::Text;

// Packet's WriteTo returns a Result, the others return nothing, hence the two branches. A refused
// Packet marks the test as failed but still returns whatever was written.
template <class C>
std::vector<std::byte> Encode(const C& c) {
  std::vector<std::byte> out;
  if constexpr (std::is_same_v<C, Packet>) {
    EXPECT_TRUE(c.WriteTo(out).has_value());
  } else {
    c.WriteTo(out);
  }
  return out;
}

TEST(TuicCommand, TypesPrintTheirNames) {
  EXPECT_EQ(String(CommandType::Authenticate), "Authenticate");
  EXPECT_EQ(String(CommandType::Connect), "Connect");
  EXPECT_EQ(String(CommandType::Packet), "Packet");
  EXPECT_EQ(String(CommandType::Dissociate), "Dissociate");
  EXPECT_EQ(String(CommandType::Heartbeat), "Heartbeat");
  // Neither value names a command: one hex digit stays unpadded, two are printed in full.
  EXPECT_EQ(String(CommandType(9)), "UnknowCommand: 0x9");
  EXPECT_EQ(String(CommandType(0xab)), "UnknowCommand: 0xab");
}

TEST(TuicCommand, AuthenticateCarriesTheRawUuidAndToken) {
  Authenticate a;
  // The UUID counts up from a0 and the token from 00, so that swapped, shifted or reversed bytes
  // would show in the comparison.
  for (size_t i = 0; i < 16; ++i) a.UUID[i] = std::byte(0xa0 + i);
  for (size_t i = 0; i < 32; ++i) a.TOKEN[i] = std::byte(i);
  const auto wire =
      Hex("05 00"
          " a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af"
          " 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f");
  EXPECT_EQ(Encode(a), wire) << ShowHex(Encode(a));
  EXPECT_EQ(wire.size(), Authenticate::BytesLen);
  ByteReader r(wire);
  auto head = ReadCommandHead(r);
  // An assertion, not an expectation: the next line dereferences head, which must not happen when
  // it holds an error.
  ASSERT_TRUE(head.has_value());
  auto back = ReadAuthenticateWithHead(*head, r);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->UUID, a.UUID);
  EXPECT_EQ(back->TOKEN, a.TOKEN);
}

TEST(TuicCommand, ConnectFixtures) {
  struct Case {
    const char* name;
    Address addr;
    const char* wire;
  };
  // After the head 05 01 comes the address type. A domain then has a length byte, 0b for the 11
  // characters of example.com, while IP addresses have a fixed length. The port closes each row,
  // high byte first: 01 bb is 443. The empty domain keeps its length byte, 00.
  const Case cases[] = {
      {"domain", Domain("example.com", 443), "05 01 00 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 01 bb"},
      {"ipv4", Address{AddressTypeIPv4, Hex("c0 00 02 01"), 80}, "05 01 01 c0 00 02 01 00 50"},
      {"ipv6", Address{AddressTypeIPv6, Hex("20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01"), 53},
       "05 01 02 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 00 35"},
      {"empty domain", Domain("", 7), "05 01 00 00 00 07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect cmd{c.addr};
    EXPECT_EQ(Encode(cmd), Hex(c.wire)) << ShowHex(Encode(cmd));
    EXPECT_EQ(cmd.BytesLen(), Hex(c.wire).size());
    // Kept in a variable because ByteReader only views its input; a temporary would be gone before
    // the first read.
    auto wire = Hex(c.wire);
    ByteReader r(wire);
    auto back = ReadConnect(r);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->ADDR, c.addr);
    // Shows that decoding stops exactly at the end of the command, where relayed bytes would
    // begin.
    EXPECT_EQ(r.Consumed(), wire.size());
  }
}

TEST(TuicCommand, PacketFixtures) {
  Packet whole;
  whole.ASSOC_ID = 0x1234;
  whole.PKT_ID = 0xbeef;
  whole.ADDR = Address{AddressTypeIPv4, Hex("7f 00 00 01"), 53};
  whole.DATA = Text("abc");
  // Head, association 12 34, packet id be ef, one fragment in total, index 0, size 00 03, then the
  // IPv4 address with its port and the data: 10 + 7 + 3 = 20 bytes.
  const auto whole_wire = Hex("05 02 12 34 be ef 01 00 00 03 01 7f 00 00 01 00 35 61 62 63");
  EXPECT_EQ(Encode(whole), whole_wire) << ShowHex(Encode(whole));
  EXPECT_EQ(whole.BytesLen(), whole_wire.size());

  // A later fragment: the address is the single byte 0xFF, no port.
  Packet frag;
  frag.ASSOC_ID = 1;
  frag.PKT_ID = 2;
  frag.FRAG_TOTAL = 3;
  frag.FRAG_ID = 2;
  // ADDR is left at its default, which encodes as the lone ff in the wire below. BytesLen is not
  // compared here, as it does not give the encoded size for such an address.
  frag.DATA = Text("xy");
  const auto frag_wire = Hex("05 02 00 01 00 02 03 02 00 02 ff 78 79");
  EXPECT_EQ(Encode(frag), frag_wire) << ShowHex(Encode(frag));

  for (const auto* wire : {&whole_wire, &frag_wire}) {
    ByteReader r(*wire);
    auto back = ReadPacket(r);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    // Encoding the decoded packet again compares every field with the fixture at once.
    EXPECT_EQ(Encode(*back), *wire);
  }
  ByteReader r(frag_wire);
  auto back = ReadPacket(r);
  ASSERT_TRUE(back.has_value());
  // An address without a destination must decode to empty values, not to leftovers from the bytes
  // after it.
  EXPECT_EQ(back->ADDR.TYPE, AddressTypeNone);
  EXPECT_TRUE(back->ADDR.ADDR.empty());
  EXPECT_EQ(back->ADDR.PORT, 0);
  EXPECT_EQ(back->FRAG_TOTAL, 3);
  EXPECT_EQ(back->FRAG_ID, 2);
}

TEST(TuicCommand, PacketDataIsExactlySizeAndTrailingBytesAreIgnored) {
  // SIZE is 2 but four data bytes follow: 61 62 become DATA and 63 64 stay unread, so 13 of the 15
  // bytes are consumed.
  auto wire = Hex("05 02 00 01 00 02 01 00 00 02 ff 61 62 63 64");
  ByteReader r(wire);
  auto p = ReadPacket(r);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->DATA, Text("ab"));
  EXPECT_EQ(r.Consumed(), wire.size() - 2);
}

TEST(TuicCommand, PacketTooLongForItsSizeFieldIsRefused) {
  Packet p;
  // One byte more than the 16-bit size field can express.
  p.DATA.resize(0x10000);
  std::vector<std::byte> out;
  EXPECT_FALSE(p.WriteTo(out).has_value());
  // The refusal must come before the head is written, or a caller's buffer would hold half a
  // command.
  EXPECT_TRUE(out.empty());
  p.DATA.resize(0xFFFF);
  EXPECT_TRUE(p.WriteTo(out).has_value());
  // Ten bytes of head and fixed fields, one for the absent address, then the largest data allowed.
  EXPECT_EQ(out.size(), 11 + 0xFFFFu);
}

TEST(TuicCommand, DissociateAndHeartbeatFixtures) {
  EXPECT_EQ(Encode(Dissociate{.ASSOC_ID = 0x002a}), Hex("05 03 00 2a"));
  EXPECT_EQ(Encode(Heartbeat{}), Hex("05 04"));
  auto wire = Hex("05 03 ff 01");
  ByteReader r(wire);
  auto head = ReadCommandHead(r);
  ASSERT_TRUE(head.has_value());
  auto d = ReadDissociateWithHead(*head, r);
  ASSERT_TRUE(d.has_value());
  // Both bytes differ, so reading them in little-endian order would give 0x01ff and fail.
  EXPECT_EQ(d->ASSOC_ID, 0xff01);
  auto hb_wire = Hex("05 04");
  ByteReader hr(hb_wire);
  auto hb_head = ReadCommandHead(hr);
  ASSERT_TRUE(hb_head.has_value());
  EXPECT_TRUE(ReadHeartbeatWithHead(*hb_head, hr).has_value());
}

TEST(TuicCommand, AReaderOfAnotherTypeNamesTheTypeAndReadsNothing) {
  auto wire = Hex("05 01 01 7f 00 00 01 00 50");
  ByteReader r(wire);
  auto head = ReadCommandHead(r);
  ASSERT_TRUE(head.has_value());
  auto p = ReadPacketWithHead(*head, r);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "error command type: Connect");
  // Just the head was consumed; the refused reader took nothing from the address.
  EXPECT_EQ(r.Consumed(), 2u);
  // The heads from here on are built by hand. The reader still holds bytes, so these failures come
  // from the type check and not from a lack of input.
  auto a = ReadAuthenticateWithHead(CommandHead{5, CommandType(9)}, r);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Message(), "error command type: UnknowCommand: 0x9");
  EXPECT_FALSE(ReadHeartbeatWithHead(CommandHead{5, CommandType::Packet}, r).has_value());
  EXPECT_FALSE(ReadDissociateWithHead(CommandHead{5, CommandType::Heartbeat}, r).has_value());
  EXPECT_FALSE(ReadConnectWithHead(CommandHead{5, CommandType::Dissociate}, r).has_value());
}

// The rule behind the table: a cut between two fields gives "EOF", a cut inside a field gives
// "unexpected EOF". Thus an address without its port ends with the former and half a port with the
// latter.
TEST(TuicCommand, CutCommandsEndWithTheReadersError) {
  struct Case {
    const char* wire;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"05", "EOF"},                                              // the type byte is missing
      {"05 01", "EOF"},                                           // no address at all
      {"05 01 00 0b 65 78", "unexpected EOF"},                    // name cut
      {"05 01 01 7f 00 00 01", "EOF"},                            // no port
      {"05 01 01 7f 00 00 01 00", "unexpected EOF"},              // half a port
      {"05 02 00 01 00 02 01 00 00 03 ff 61", "unexpected EOF"},  // data cut
      {"05 02 00 01 00", "unexpected EOF"},                       // packet id cut
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto wire = Hex(c.wire);
    ByteReader r(wire);
    auto head = ReadCommandHead(r);
    // The first two rows end here, with no complete head; the others have one and must fail in the
    // body.
    if (!head) {
      EXPECT_EQ(head.error().Message(), c.error);
      continue;
    }
    std::string err;
    if (head->TYPE == CommandType::Connect) {
      auto cmd = ReadConnectWithHead(*head, r);
      ASSERT_FALSE(cmd.has_value());
      err = cmd.error().Message();
    } else {
      // The rows that are not Connect are all Packet, so no other type needs a branch.
      auto cmd = ReadPacketWithHead(*head, r);
      ASSERT_FALSE(cmd.has_value());
      err = cmd.error().Message();
    }
    EXPECT_EQ(err, c.error);
  }
}

TEST(TuicCommand, SizeConstants) {
  // The overhead is the header of a whole packet to [::]:0 with no data.
  Packet p;
  // An IPv6 address takes 1 byte of type, 16 of address and 2 of port; with the 10 bytes before it
  // that makes 29.
  p.ADDR = NewAddressAddrPort(netio::ParseIP("::"), 0);
  EXPECT_EQ(p.BytesLen(), PacketOverheadV5);
  EXPECT_EQ(Encode(p).size(), PacketOverheadV5);
  // Literal numbers, so that changing a constant in the header fails here even if the encoding
  // changes along with it.
  EXPECT_EQ(PacketOverheadV5, 29u);
  EXPECT_EQ(MaxRelayPayloadV5, 1170u);
}

}  // namespace
}  // namespace zelk::tuic::v5
