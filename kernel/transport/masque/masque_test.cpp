// The CONNECT-IP wire against the layouts of RFC 9297 (capsules, QUIC varints of RFC 9000
// section 16), RFC 9484 (address and route capsules, context ID 0) and RFC 791 (the IPv4
// header checksum), and the stream tunnel's handling of what it reads and writes.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/masque/capsule.h"
#include "kernel/transport/masque/ipconn.h"
#include "kernel/transport/masque/packet.h"

namespace zelk::masque {
namespace {

using net::testconn::ScriptConn;

// Two lowercase digits a byte, high half first, so that the expected strings below read in wire
// order.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// The payload length field leaves out the 40-byte fixed header: 1,300 bytes give 1,260, stored as
// 0x04 0xec. A size under 40 would wrap that subtraction. Bytes not set here, addresses included,
// stay 0xab.
std::vector<uint8_t> IPv6Packet(size_t size, uint8_t hopLimit) {
  std::vector<uint8_t> p(size, 0xab);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((size - 40) >> 8);
  p[5] = static_cast<uint8_t>(size - 40);
  p[7] = hopLimit;
  return p;
}

// An IPv4 header of `words` 32-bit words (options after the first five), then a payload.
std::vector<uint8_t> IPv4Packet(uint8_t words, uint8_t ttl, size_t payload = 8) {
  // The checksum field stays zero, so a header passes ChecksumHolds only once the code under test
  // has filled it in. Eight words and the default payload make 40 bytes.
  std::vector<uint8_t> p(words * 4 + payload, 0);
  p[0] = static_cast<uint8_t>(0x40 | words);
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = ttl;
  p[9] = 17;
  const uint8_t addrs[8] = {192, 0, 2, 1, 198, 51, 100, 7};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  // Non-zero options matter: a checksum taken over just the first 20 bytes would then not hold for
  // the whole header.
  for (size_t i = 20; i < size_t(words) * 4; ++i) p[i] = static_cast<uint8_t>(i);  // options
  return p;
}

// RFC 791: the ones' complement sum of every header word, checksum included, is all ones.
bool ChecksumHolds(std::span<const uint8_t> header) {
  uint32_t sum = 0;
  // Bytes 10 and 11 are summed here, unlike in IPv4HeaderChecksum, which makes this a check of the
  // stored value and not a repeat of the same computation.
  for (size_t i = 0; i + 1 < header.size(); i += 2) sum += uint32_t(header[i]) << 8 | header[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

TEST(MasqueCapsule, LayoutsOfTheRFCs) {
  // A 1,300-byte packet: type 0, the length as the two-byte varint 0x4514.
  const auto big = EncodeCapsule(0, IPv6Packet(1300, 64));
  EXPECT_EQ(Hex(std::span(big).first(3)), "004514");
  // One type byte, two length bytes and the 1,300 of the packet.
  EXPECT_EQ(big.size(), 1303u);
  // RFC 9000's varint examples as lengths: 37 in one byte, 15,293 in two (0x7bbd).
  // (A grease type, 0x29 * 3 + 0x17, takes two bytes itself.)
  const auto grease = EncodeCapsule(0x29 * 3 + 0x17, std::vector<uint8_t>(37));
  // The type is 146 (0x92). One varint byte holds at most 63, so it becomes 0x4092, and the length
  // 37 follows as 0x25.
  EXPECT_EQ(Hex(std::span(grease).first(3)), "409225");
  const auto longer = EncodeCapsule(2, std::vector<uint8_t>(15293));
  EXPECT_EQ(Hex(std::span(longer).first(3)), "027bbd");
  // ADDRESS_ASSIGN of 192.0.2.1/32 answering nothing, and of 2001:db8::/64 answering request 7.
  const std::vector<AssignedAddress> assigned = {{0, boost::asio::ip::make_address("192.0.2.1"), 32},
                                                 {7, boost::asio::ip::make_address("2001:db8::"), 64}};
  EXPECT_EQ(Hex(EncodeAddresses(assigned)),
            "0004c000020120"
            "070620010db8000000000000000000000000"
            "40");
  EXPECT_EQ(*DecodeAddressAssign(EncodeAddresses(assigned)), assigned);
  // The full tunnel's routes.
  EXPECT_EQ(Hex(EncodeRoutes(FullTunnelRoutes())),
            "0400000000ffffffff00"
            "06" +
                std::string(32, '0') + std::string(32, 'f') + "00");
  // A route is the version, the first address, the last address and the protocol. The IPv4 route
  // has to come first, or the decoder would refuse the pair as out of order.
  EXPECT_EQ(*DecodeRouteAdvertisement(EncodeRoutes(FullTunnelRoutes())), FullTunnelRoutes());
  // HTTP/3: context ID 0 in front of the packet.
  const std::vector<uint8_t> pkt = {0x45, 0, 0, 20};
  EXPECT_EQ(Hex(EncodeIPDatagram(pkt)), "0045000014");
  EXPECT_EQ(Hex(*DecodeIPDatagram(EncodeIPDatagram(pkt))), "45000014");
  // 0x02 is a whole one-byte varint, so this payload fails for its context and not for its length.
  const std::vector<uint8_t> otherContext = {0x02, 0x45};
  EXPECT_FALSE(DecodeIPDatagram(otherContext));
}

TEST(MasqueCapsule, MalformedAddressAndRouteCapsules) {
  auto ip = [](const char* s) { return boost::asio::ip::make_address(s); };
  struct {
    std::vector<uint8_t> value;
    std::string error;
    bool request;
  } addressCases[] = {
      {{0x00, 0x05, 1, 2, 3, 4, 32}, "malformed address capsule: IP version 5", false},
      {{0x00, 0x04, 1, 2, 3}, "malformed address capsule: short entry", false},
      {{0x00, 0x04, 192, 0, 2, 1, 33}, "malformed address capsule: prefix length 33 is too long", false},
      {{0x00, 0x04, 192, 0, 2, 1, 24}, "malformed address capsule: host bits set", false},
      {{0x00, 0x04, 0, 0, 0, 0, 32}, "malformed address capsule: request ID 0", true},
      {{}, "malformed address capsule: no entry", true},
  };
  for (const auto& c : addressCases) {
    auto r = c.request ? DecodeAddressRequest(c.value) : DecodeAddressAssign(c.value);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(DecodeAddressAssign({}));  // an empty assignment withdraws every address
  struct {
    std::vector<IPRange> routes;
    std::string error;
  } routeCases[] = {
      {{{ip("10.0.0.9"), ip("10.0.0.1"), 0}}, "malformed route advertisement: start above end"},
      {{{ip("::"), ip("::1"), 0}, {ip("10.0.0.0"), ip("10.0.0.9"), 0}},
       "malformed route advertisement: ranges out of order"},
      {{{ip("10.0.0.0"), ip("10.0.0.9"), 6}, {ip("10.0.1.0"), ip("10.0.1.9"), 0}},
       "malformed route advertisement: ranges out of order"},
      {{{ip("10.0.0.0"), ip("10.0.0.9"), 0}, {ip("10.0.0.9"), ip("10.0.0.20"), 0}},
       "malformed route advertisement: ranges out of order"},
      {{{ip("10.0.0.0"), ip("10.0.0.9"), 0}, {ip("10.0.0.5"), ip("10.0.0.6"), 17}},
       "malformed route advertisement: ranges out of order"},
  };
  for (const auto& c : routeCases) {
    // The encoder writes the routes as given, without checking them, which is what lets it build
    // the bad input here.
    auto r = DecodeRouteAdvertisement(EncodeRoutes(c.routes));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Apart and increasing, one protocol after the every-protocol ranges elsewhere: fine.
  EXPECT_TRUE(DecodeRouteAdvertisement(EncodeRoutes({{ip("10.0.0.0"), ip("10.0.0.9"), 0},
                                                     {ip("10.0.1.0"), ip("10.0.1.9"), 6},
                                                     {ip("10.0.2.0"), ip("10.0.2.9"), 6}})));
}

TEST(MasqueCapsule, ParsingWaitsForCutCapsulesAndBoundsLengths) {
  // This capsule takes 5 bytes: type, length and three of value. The next takes 73, as its length
  // 70 needs a two-byte varint.
  Bytes stream = EncodeCapsule(0, std::vector<uint8_t>{1, 2, 3});
  const Bytes second = EncodeCapsule(0x17, std::vector<uint8_t>(70));
  stream.insert(stream.end(), second.begin(), second.end());
  // With the last byte missing the second capsule is not an error, just not there yet. Only the
  // first is returned, and consumed stops at 5 so that a caller can keep the other 72 bytes and
  // add to them.
  auto part = ParseCapsules(std::span(stream).first(stream.size() - 1), 1000);
  ASSERT_TRUE(part);
  ASSERT_EQ(part->capsules.size(), 1u);
  EXPECT_EQ(part->consumed, 5u);
  auto all = ParseCapsules(stream, 1000);
  ASSERT_EQ(all->capsules.size(), 2u);
  EXPECT_EQ(all->capsules[1].type, 0x17u);
  // The limit applies to each capsule's value: 3 fits in 50 and 70 does not. The whole call then
  // fails, and the capsule that did fit is not returned.
  EXPECT_EQ(ParseCapsules(stream, 50).error().Message(), "capsule length exceeds 50 bytes");
}

TEST(MasquePacket, TTLAndChecksum) {
  // Eight words make a 32-byte header, so the checksum has to cover 12 bytes of options as well.
  auto withOptions = IPv4Packet(8, 64);
  ASSERT_TRUE(PrepareForProxy(withOptions));
  EXPECT_EQ(withOptions[8], 63);
  EXPECT_TRUE(ChecksumHolds(std::span(withOptions).first(32)));
  auto plain = IPv4Packet(5, 2);
  ASSERT_TRUE(PrepareForProxy(plain));
  EXPECT_TRUE(ChecksumHolds(std::span(plain).first(20)));
  // Lowering a TTL of 1 would leave 0, so 1 is already too small; the 2 above is the least that
  // passes.
  auto spent = IPv4Packet(5, 1);
  EXPECT_EQ(PrepareForProxy(spent).error().Message(), "connect-ip: datagram TTL too small: 1");
  auto v6 = IPv6Packet(60, 1);
  EXPECT_EQ(PrepareForProxy(v6).error().Message(), "connect-ip: datagram Hop Limit too small: 1");
  // The TTL is a good 64, so only the size of 10 bytes can be the cause of the failure.
  std::vector<uint8_t> shortV4 = {0x45, 0, 0, 10, 0, 0, 0, 0, 64, 17};
  EXPECT_EQ(PrepareForProxy(shortV4).error().Message(), "connect-ip: IPv4 packet too short");
  auto longHeader = IPv4Packet(5, 64, 0);
  longHeader[0] = 0x4f;  // claims 60 header bytes of 20
  EXPECT_EQ(PrepareForProxy(longHeader).error().Message(), "connect-ip: IPv4 header longer than the packet");
  std::vector<uint8_t> empty;
  // The two directions differ on an empty packet: the outgoing side lets it pass, while
  // CheckReceived below refuses it.
  EXPECT_TRUE(PrepareForProxy(empty));
  EXPECT_EQ(CheckReceived(std::vector<uint8_t>{0x45, 0, 0, 10, 0, 0, 0, 0, 0, 0}).error().Message(),
            "connect-ip: malformed datagram: too short");
  EXPECT_EQ(CheckReceived(std::vector<uint8_t>{0x25}).error().Message(), "connect-ip: unknown IP versions: 2");
  EXPECT_EQ(CheckReceived({}).error().Message(), "connect-ip: empty packet");
}

// Built from the byte range, so zero bytes inside a capsule do not end the string.
std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(MasqueStreamTunnel, ReadsSkipOtherCapsulesAndBadPacketsAndWritesLowerTheHopLimit) {
  const auto good = IPv6Packet(60, 9);
  // The tunnel must pass over this capsule by its type, since only type 0 carries packets.
  std::string script = AsText(EncodeCapsule(2, std::vector<uint8_t>{0, 4, 0, 0, 0, 0, 32}));
  // The first half-byte says IPv4, but 10 bytes cannot hold the 20-byte header. The read has to go
  // on to the next capsule and not return an error.
  script += AsText(EncodeCapsule(0, std::vector<uint8_t>(10, 0x45)));  // 10-byte IPv4: dropped
  script += AsText(EncodeCapsule(0, good));
  // The first capsule has 9 bytes, so the cut after 5 falls inside its value and the reader must
  // join two pieces before it can skip it.
  auto in = std::make_shared<ScriptConn>(std::deque<std::string>{script.substr(0, 5), script.substr(5)});
  auto out = std::make_shared<ScriptConn>();
  // The body to write comes first and the one to read second; swapped, the tunnel would read from
  // the empty script.
  auto tunnel = std::make_shared<StreamIpConn>(std::make_shared<DatagramStream>(out, in));
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto p = co_await tunnel->ReadPacket();
    EXPECT_TRUE(p);
    if (p) EXPECT_EQ(*p, good);
    auto big = IPv6Packet(1300, 64);
    auto w = co_await tunnel->WritePacket(big);
    EXPECT_TRUE(w && !w->has_value());
    // With a TTL of 1 the packet cannot be forwarded. The write still reports success, and the
    // size check after the task shows that nothing was sent for it.
    auto spent = IPv4Packet(5, 1);
    auto dropped = co_await tunnel->WritePacket(spent);
    EXPECT_TRUE(dropped && !dropped->has_value());
    (void)tunnel->Close();
    auto afterRead = co_await tunnel->ReadPacket();
    EXPECT_EQ(afterRead.error().Message(), "use of closed network connection");
    // A packet that could be forwarded, so that only the closed tunnel can be the reason for the
    // failure.
    auto again = IPv6Packet(60, 9);
    auto afterWrite = co_await tunnel->WritePacket(again);
    EXPECT_EQ(afterWrite.error().Message(), "use of closed network connection");
  });
  // Only the 1,300-byte packet went out, its hop limit lowered.
  ASSERT_EQ(out->written.size(), 1303u);
  // The capsule header is type 0 and then 1,300 as the varint 0x4514.
  EXPECT_EQ(static_cast<uint8_t>(out->written[0]), 0x00);
  EXPECT_EQ(static_cast<uint8_t>(out->written[1]), 0x45);
  EXPECT_EQ(static_cast<uint8_t>(out->written[2]), 0x14);
  // The packet starts after the three header bytes, and its hop limit is byte 7: 64 went in, 63
  // came out.
  EXPECT_EQ(static_cast<uint8_t>(out->written[3 + 7]), 63);
}

TEST(MasqueStreamTunnel, AStreamEndingInsideACapsuleIsMalformed) {
  // The whole capsule is 62 bytes, two of header and 60 of packet. Cut at 30, it promises 60 bytes
  // and brings 28.
  const std::string script = AsText(EncodeCapsule(0, IPv6Packet(60, 9))).substr(0, 30);
  auto tunnel = std::make_shared<StreamIpConn>(std::make_shared<DatagramStream>(
      std::make_shared<ScriptConn>(), std::make_shared<ScriptConn>(std::deque<std::string>{script})));
  auto r = zelk::testing::RunTask([&] { return tunnel->ReadPacket(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "malformed capsule: stream ended inside it");
  // Nothing here calls Close: the failed receive inside ReadPacket closed the tunnel.
  EXPECT_TRUE(tunnel->Closed());
}

}  // namespace
}  // namespace zelk::masque
