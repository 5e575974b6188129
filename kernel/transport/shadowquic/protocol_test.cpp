/*
 * Pins the wire format byte by byte and checks how the readers behave on cut or out-of-range
 * input. Encoder results are compared with literal bytes, so a layout change made alike in encoder
 * and reader still fails. Readers run over a scripted connection that delivers one byte per piece,
 * which catches code that expects a message to arrive whole.
 */
#include "kernel/transport/shadowquic/protocol.h"

#include <gtest/gtest.h>

#include <deque>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::shadowquic {
namespace {

// Values above 255 would lose their high bits without a warning, so each number must fit one byte.
Bytes Hex(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const std::byte*>(s.data()), reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Runs the reader to its end before returning, so the lambda may refer to the local connection and
// reader. Once the pieces run out the reader meets the end of the stream, which the truncation
// test relies on.
template <class Read>
auto ReadFrom(Bytes input, Read read) {
  std::deque<std::string> pieces;
  for (std::byte b : input) pieces.emplace_back(1, char(b));  // a byte at a time, as a stream may
  auto conn = std::make_shared<net::testconn::ScriptConn>(std::move(pieces));
  return zelk::testing::RunTask([&]() { return read(*conn); });
}

TEST(ShadowQuicProtocol, ConnectRequestsCarryTheAddressForm) {
  auto name = socks5::ParseAddr("example.com:443");
  ASSERT_TRUE(name);
  // 11 is the length of "example.com", and 01 BB is port 443.
  EXPECT_EQ(*EncodeRequest(kCommandConnect, *name), Cat({Hex({1, 3, 11}), Text("example.com"), Hex({1, 0xBB})}));
  auto ip = socks5::ParseAddr("1.2.3.4:53");
  EXPECT_EQ(*EncodeRequest(kCommandConnect, *ip), Hex({1, 1, 1, 2, 3, 4, 0, 0x35}));
  EXPECT_EQ(*EncodeRequest(kCommandAssociateStream, UnspecifiedAddr()), Hex({4, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(EncodeRequest(kCommandConnect, {}).error().Message(), "shadowquic: invalid address");
}

TEST(ShadowQuicProtocol, MetadataWithANameTooLongForTheFormFails) {
  api::Metadata m;
  // 256 characters are one more than the form's single length byte can express.
  m.Host = std::string(256, 'a');
  m.DstPort = 80;
  auto r = MetadataAddr(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "shadowquic: invalid address: " + m.Host + ":80");
  m.Host = "example.com";
  EXPECT_EQ(socks5::String(*MetadataAddr(m)), "example.com:80");
}

TEST(ShadowQuicProtocol, PacketStreamPayloadsUpTo65535Bytes) {
  auto most = EncodePacketStreamPayload(Bytes(65535));
  ASSERT_TRUE(most);
  EXPECT_EQ((*most)[0], std::byte(0xFF));
  EXPECT_EQ((*most)[1], std::byte(0xFF));
  // Two length bytes plus 65,535 bytes of payload.
  EXPECT_EQ(most->size(), 65537u);
  EXPECT_EQ(EncodePacketStreamPayload(Bytes(65536)).error().Message(), "shadowquic: packet too large");
}

TEST(ShadowQuicProtocol, ControlMessagesRoundTripAndAShortOneEnds) {
  auto addr = socks5::ParseAddr("[2001:db8::1]:5353");
  auto message = EncodeUDPControl(*addr, 0x1234);
  ASSERT_TRUE(message);
  auto back = ReadFrom(*message, [](netio::Conn& c) { return ReadUDPControl(c); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->addr, *addr);
  EXPECT_EQ(back->id, 0x1234);
  // Feeds only the address, so the input ends exactly where the ID should begin. Either
  // end-of-file kind is accepted.
  auto cut = ReadFrom(*addr, [](netio::Conn& c) { return ReadUDPControl(c); });
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrorKind::kEof) || cut.error().Is(ErrorKind::kUnexpectedEof)) << cut.error().Message();
}

TEST(ShadowQuicProtocol, BrutalFrames) {
  const Bytes request = EncodeBrutalRequest(0x0102030405060708);
  // The opcode is the six letters and 0, 1. After it come version 1, flags 0, the length 0, 8 and
  // the rate.
  EXPECT_EQ(request, Cat({Hex({0xFF}), Text("Pardus"), Hex({0, 1, 1, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8})}));
  EXPECT_EQ(EncodeBrutalResponse(10, 1), Hex({1, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 10}));

  struct Case {
    Bytes frame;
    std::string error;  // empty: accepted
    uint64_t rate = 0;
    bool bbr = false;
  };
  Bytes long_payload = Hex({1, 2, 0, 64, 0, 0, 0, 0, 0, 0, 0, 9});
  // Fills the frame up to its declared length of 64 behind the 4-byte head. The expected rate of 9
  // shows that the 0xEE bytes do not leak into it.
  long_payload.resize(4 + 64, std::byte(0xEE));
  // Lengths 7 and 65 lie just outside the accepted range, and those frames stop after the head, so
  // the error has to come from the length check and not from a failed payload read. Flags 3 and 2
  // differ only in the lowest bit, the one that reports BBR.
  const std::vector<Case> cases = {
      {Hex({2, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1}), "shadowquic: unsupported brutal negotiation version"},
      {Hex({1, 0, 0, 7}), "shadowquic: invalid brutal negotiation"},
      {Hex({1, 0, 0, 65}), "shadowquic: invalid brutal negotiation"},
      {long_payload, "", 9, false},
      {Hex({1, 3, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5}), "", 5, true},
      {Hex({1, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5}), "", 5, false},
  };
  for (const Case& c : cases) {
    auto r = ReadFrom(c.frame, [](netio::Conn& conn) { return ReadBrutalFrame(conn); });
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->rate, c.rate);
    EXPECT_EQ(r->ServerChoseBBR(), c.bbr);
  }
}

TEST(ShadowQuicProtocol, ExtensionResults) {
  const Bytes stats = EncodeConnStatsResult(3, 1000, 1350, 12.5);
  ASSERT_EQ(stats.size(), 31u);
  // Status 0, then the length 0x1A = 26 of the remaining bytes.
  EXPECT_EQ(Bytes(stats.begin(), stats.begin() + 5), Hex({0, 0, 0, 0, 0x1A}));
  EXPECT_EQ(Bytes(stats.begin() + 5, stats.begin() + 13), Hex({0, 0, 0, 0, 0, 0, 0, 3}));
  EXPECT_EQ(Bytes(stats.begin() + 13, stats.begin() + 21), Hex({0, 0, 0, 0, 0, 0, 3, 0xE8}));
  // 12.5 is 1.5625 × 2^3: the biased exponent 1026 is 0x402 and the fraction 0.5625 is 0x9,
  // together 0x4029.
  EXPECT_EQ(Bytes(stats.begin() + 21, stats.begin() + 29), Hex({0x40, 0x29, 0, 0, 0, 0, 0, 0}));
  // 1350 is 0x0546.
  EXPECT_EQ(Bytes(stats.begin() + 29, stats.end()), Hex({5, 0x46}));
  EXPECT_EQ(EncodeErrorResult(0, "ignored"), Hex({1, 0}));
  EXPECT_EQ(EncodeErrorResult(0xFF, "no"), Cat({Hex({1, 0xFF, 0, 0, 0, 2}), Text("no")}));
}

TEST(ShadowQuicProtocol, AddressesToNetworkAddresses) {
  auto name = AddrToNetAddr(*socks5::ParseAddr("example.com:53"));
  EXPECT_EQ(name.network, "udp");
  EXPECT_EQ(name.String(), "example.com:53");
  auto v6 = AddrToNetAddr(*socks5::ParseAddr("[2001:db8::1]:53"));
  ASSERT_TRUE(v6.ip);
  EXPECT_TRUE(v6.ip->is_v6());
  EXPECT_EQ(v6.String(), "[2001:db8::1]:53");
  // An IPv4-mapped IPv6 address must come out in the 7-byte IPv4 form, not the 19-byte one.
  auto mapped = AddrFromNetAddr(netio::Addr::FromIP("udp", boost::asio::ip::make_address("::ffff:1.2.3.4"), 7));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, Hex({1, 1, 2, 3, 4, 0, 7}));
  EXPECT_EQ(AddrFromNetAddr(netio::Addr{}).error().Message(), "shadowquic: invalid address");
}

TEST(ShadowQuicProtocol, QuicVersionNames) {
  EXPECT_EQ(*ParseQUICVersion("  RFC_9369 "), kQuicVersion2);
  EXPECT_EQ(*ParseQUICVersion("rfc-9000"), kQuicVersion1);
  EXPECT_EQ(ParseQUICVersion("v3").error().Message(), "unsupported QUIC version \"v3\" (supported: v1, v2)");
  // The third name repeats version 2 under another alias, so two entries remain and version 2
  // stays first.
  EXPECT_EQ(*ParseQUICVersions({"v2", "1", "rfc9369"}), (std::vector<uint32_t>{kQuicVersion2, kQuicVersion1}));
  EXPECT_TRUE(ParseQUICVersions({})->empty());
}

}  // namespace
}  // namespace zelk::shadowquic
