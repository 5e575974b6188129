// The messages against byte fixtures written out from the protocol's field tables (varints
// per RFC 9000 section 16: 0x401 in two bytes is 44 01; the authentication exchange as HTTP/3
// HEADERS frames whose field sections are written per RFC 9204 from its static table), then
// parsers fed the fixtures cut at every length, and the fragmenting of UDP messages with
// reassembly under loss and reordering.
#include <gtest/gtest.h>

#include "kernel/common/utils/hex.h"
#include "kernel/transport/hysteria2/protocol.h"
#include "kernel/transport/quic/http3/frame.h"

namespace zelk::hysteria2 {
namespace {

Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes Cat(Bytes a, std::string_view text, Bytes b = {}) {
  a.insert(a.end(), text.begin(), text.end());
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Hysteria2Wire, TcpRequestMatchesTheFixture) {
  // type 0x401, address length 15, "example.com:443", padding length 3, padding.
  const Bytes fixture = Cat(Hex("44 01 0f"), "example.com:443", Hex("03 aa bb cc"));
  auto p = ParseTCPRequest(fixture);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_TRUE(p->has_value());
  EXPECT_EQ((*p)->value, "example.com:443");
  EXPECT_EQ((*p)->consumed, fixture.size());
  // Every shorter prefix asks for more bytes; payload after the head is left alone.
  for (size_t n = 0; n < fixture.size(); ++n) {
    auto q = ParseTCPRequest(ByteView(fixture).first(n));
    ASSERT_TRUE(q.has_value());
    EXPECT_FALSE(q->has_value()) << n;
  }
  Bytes withPayload = Cat(fixture, "GET /");
  EXPECT_EQ((*ParseTCPRequest(withPayload))->consumed, fixture.size());

  Bytes ours = EncodeTCPRequest("example.com:443", 3);
  ASSERT_EQ(ours.size(), fixture.size());
  EXPECT_TRUE(std::equal(ours.begin(), ours.end() - 3, fixture.begin()));  // the padding is random
}

TEST(Hysteria2Wire, TcpResponseMatchesTheFixtures) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::string message;
  } cases[] = {
      {Hex("00 00 02 01 02"), true, ""},
      {Cat(Hex("01 07"), "blocked", Hex("00")), false, "blocked"},
      // A padding length in four bytes is still a varint.
      {Cat(Hex("00 00 80 00 00 01"), "", Hex("ff")), true, ""},
  };
  for (const auto& c : cases) {
    auto p = ParseTCPResponse(c.bytes);
    ASSERT_TRUE(p.has_value() && p->has_value());
    EXPECT_EQ((*p)->value.ok, c.ok);
    EXPECT_EQ((*p)->value.message, c.message);
    EXPECT_EQ((*p)->consumed, c.bytes.size());
    for (size_t n = 0; n < c.bytes.size(); ++n) EXPECT_FALSE(ParseTCPResponse(ByteView(c.bytes).first(n))->has_value());
  }
  Bytes ours = EncodeTCPResponse({false, "blocked"}, 0);
  EXPECT_EQ(ours, cases[1].bytes);
}

TEST(Hysteria2Wire, MalformedHeadsFailWithoutWaitingForMore) {
  const Bytes bad[] = {
      Hex("44 02 00 00"),                       // another request type
      Hex("48 01 00 00"),                       // 0x801
      Hex("44 01 48 01"),                       // an address of 2049 bytes
      Cat(Hex("44 01 01"), "a", Hex("50 01")),  // padding of 4097 bytes
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseTCPRequest(b).has_value());
  EXPECT_FALSE(ParseTCPResponse(Hex("02 00 00")).has_value());
  EXPECT_FALSE(ParseTCPResponse(Hex("01 48 01")).has_value());
}

TEST(Hysteria2Wire, UdpMessageMatchesTheFixture) {
  // session 0x01020304, packet 0x0506, fragment 1 of 3, "1.2.3.4:53", payload "abc".
  const Bytes fixture = Cat(Hex("01 02 03 04 05 06 01 03 0a"), "1.2.3.4:53", Hex("61 62 63"));
  auto m = ParseUDPMessage(fixture);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->session_id, 0x01020304u);
  EXPECT_EQ(m->packet_id, 0x0506);
  EXPECT_EQ(m->fragment_id, 1);
  EXPECT_EQ(m->fragment_count, 3);
  EXPECT_EQ(m->address, "1.2.3.4:53");
  EXPECT_EQ(m->payload, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(EncodeUDPMessage(*m), fixture);
  EXPECT_EQ(UDPMessageHeaderSize(m->address), fixture.size() - 3);
  for (size_t n = 0; n < fixture.size() - 3; ++n)
    EXPECT_FALSE(ParseUDPMessage(ByteView(fixture).first(n)).has_value()) << n;
  // Fragment ID beyond the count, and a count of 0.
  EXPECT_FALSE(ParseUDPMessage(Cat(Hex("00 00 00 01 00 00 03 03 00"), "")).has_value());
  EXPECT_FALSE(ParseUDPMessage(Cat(Hex("00 00 00 01 00 00 00 00 00"), "")).has_value());
}

TEST(Hysteria2Wire, FragmentsReassembleDespiteReorderAndLoss) {
  UDPMessage m{.session_id = 7, .packet_id = 9, .address = "[2001:db8::1]:5353"};
  for (int i = 0; i < 3000; ++i) m.payload.push_back(static_cast<uint8_t>(i * 7));
  const size_t mtu = 1197;
  auto frags = FragmentUDPMessage(m, mtu);
  ASSERT_EQ(frags.size(), 3u);
  for (const auto& f : frags) {
    EXPECT_LE(EncodeUDPMessage(f).size(), mtu);
    EXPECT_EQ(f.packet_id, 9);
    EXPECT_EQ(f.fragment_count, 3);
    EXPECT_EQ(f.address, m.address);
  }
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[2]).has_value());
  EXPECT_FALSE(d.Feed(frags[0]).has_value());
  EXPECT_FALSE(d.Feed(frags[0]).has_value());  // a duplicate
  auto whole = d.Feed(frags[1]);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->payload, m.payload);
  EXPECT_EQ(whole->fragment_count, 1);

  // A packet that lost a fragment never comes out: once further packets are collected it is
  // dropped, and its late fragments start over without completing it. Whole packets pass.
  Defragger lossy;
  EXPECT_FALSE(lossy.Feed(frags[0]).has_value());
  for (uint16_t id = 10; id < 10 + Defragger::kPacketsKept; ++id) {
    UDPMessage next = m;
    next.packet_id = id;
    EXPECT_FALSE(lossy.Feed(FragmentUDPMessage(next, mtu)[1]).has_value());
  }
  EXPECT_FALSE(lossy.Feed(frags[1]).has_value());
  EXPECT_FALSE(lossy.Feed(frags[2]).has_value());  // fragment 0 was dropped
  UDPMessage later = m;
  later.packet_id = 20;
  std::optional<UDPMessage> out;
  for (auto& p : FragmentUDPMessage(later, mtu)) out = lossy.Feed(p);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->payload, m.payload);

  // A message that fits stays whole; one whose head alone fills the MTU is dropped.
  UDPMessage small{.address = "1.2.3.4:53", .payload = {1, 2, 3}};
  ASSERT_EQ(FragmentUDPMessage(small, mtu).size(), 1u);
  EXPECT_EQ(FragmentUDPMessage(small, mtu)[0].fragment_count, 1);
  EXPECT_TRUE(FragmentUDPMessage(small, UDPMessageHeaderSize(small.address)).empty());
}

// Hex and text in turn: "01 02", "ab", "03" gives 01 02 61 62 03.
Bytes HexAndText(std::initializer_list<std::string_view> parts) {
  Bytes out;
  bool hex = true;
  for (auto part : parts) {
    out = hex ? Cat(out, "", Hex(part)) : Cat(out, part);
    hex = !hex;
  }
  return out;
}

// The field section of one HTTP/3 HEADERS frame (type 0x01, varint length, payload).
std::vector<quic::qpack::Field> HeadersFrameFields(const Bytes& frame) {
  quic::wire::Reader r(frame);
  uint64_t type = 0;
  quic::wire::ByteView payload;
  EXPECT_TRUE(r.Varint(type) && r.VarintBytes(payload) && r.Empty());
  EXPECT_EQ(type, quic::http3::frame::kHeaders);
  auto fields = quic::qpack::DecodeFieldSection(payload);
  EXPECT_TRUE(fields.has_value()) << fields.error().Message();
  return fields.value_or(std::vector<quic::qpack::Field>{});
}

TEST(Hysteria2Wire, AuthExchangeMatchesTheFixtures) {
  // POST https://hysteria/auth with the password, a receive rate of 12,500,000 B/s and three
  // bytes of padding. Field section prefix 00 00 (no dynamic table); :method POST and :scheme
  // https are static entries 20 and 23 (d4, d7); :authority and :path literals naming static
  // entries 0 and 1 (50, 51); the Hysteria fields literals with literal names (27: a name of
  // 7 + n bytes, n in the next byte); no Huffman coding.
  const Bytes request_section =
      HexAndText({"00 00 d4 d7 50 08", "hysteria", "51 05", "/auth", "27 06", "hysteria-auth", "0b", "user:secret",
                  "27 07", "hysteria-cc-rx", "08", "12500000", "27 09", "hysteria-padding", "03", "xyz"});
  Bytes request = Hex("01");
  quic::wire::Writer(request).VarintBytes(request_section);
  ASSERT_EQ(request.size(), 1 + 2 + request_section.size());  // 95 bytes: a two-byte length
  const std::vector<quic::qpack::Field> want_request = {{":method", "POST"},
                                                        {":scheme", "https"},
                                                        {":authority", "hysteria"},
                                                        {":path", "/auth"},
                                                        {"hysteria-auth", "user:secret"},
                                                        {"hysteria-cc-rx", "12500000"},
                                                        {"hysteria-padding", "xyz"}};
  const auto got_request = HeadersFrameFields(request);
  EXPECT_EQ(got_request, want_request);
  const auto auth = ParseAuthRequest(got_request);
  EXPECT_EQ(auth.auth, "user:secret");
  EXPECT_EQ(auth.rx, 12500000u);
  // What our client puts beside the pseudo-headers is the fixture's regular fields.
  EXPECT_EQ(AuthRequestFields({"user:secret", 12500000}, "xyz"),
            std::vector<quic::qpack::Field>(want_request.begin() + 4, want_request.end()));

  // The answer: 233 is no static entry, so a literal naming the static :status entry 24
  // (5f 09: index 15 + 9); UDP relayed, the rate left to the client ("auto").
  const Bytes response_section = HexAndText({"00 00 5f 09 03", "233", "27 05", "hysteria-udp", "04", "true", "27 07",
                                             "hysteria-cc-rx", "04", "auto", "27 09", "hysteria-padding", "01", "p"});
  Bytes response = Hex("01");
  quic::wire::Writer(response).VarintBytes(response_section);
  const auto got_response = HeadersFrameFields(response);
  ASSERT_EQ(got_response.size(), 4u);
  EXPECT_EQ(got_response[0], (quic::qpack::Field{":status", "233"}));
  auto answer = ParseAuthResponse(got_response);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EXPECT_TRUE(answer->udp);
  EXPECT_TRUE(answer->rx_auto);
  EXPECT_EQ(answer->rx, 0u);
  EXPECT_EQ(AuthResponseFields({.udp = true, .rx = 0, .rx_auto = true}, "p"),
            std::vector<quic::qpack::Field>(got_response.begin() + 1, got_response.end()));
}

TEST(Hysteria2Wire, AuthFieldsCarryTheRatesAndFlags) {
  auto req = AuthRequestFields({"user:pass", 12500000}, "xyz");
  const std::vector<quic::qpack::Field> wantReq = {
      {"hysteria-auth", "user:pass"}, {"hysteria-cc-rx", "12500000"}, {"hysteria-padding", "xyz"}};
  EXPECT_EQ(req, wantReq);
  auto parsedReq = ParseAuthRequest(req);
  EXPECT_EQ(parsedReq.auth, "user:pass");
  EXPECT_EQ(parsedReq.rx, 12500000u);
  EXPECT_EQ(ParseAuthRequest({{"hysteria-cc-rx", "fast"}}).rx, 0u);

  struct Case {
    std::vector<quic::qpack::Field> fields;
    bool ok, udp, rxAuto;
    uint64_t rx;
  } cases[] = {
      {{{"hysteria-udp", "true"}, {"hysteria-cc-rx", "0"}}, true, true, false, 0},
      {{{"hysteria-udp", "false"}, {"hysteria-cc-rx", "auto"}}, true, false, true, 0},
      {{{"hysteria-cc-rx", "1000000"}}, true, false, false, 1000000},
      {{{"hysteria-cc-rx", "-1"}}, false, false, false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseAuthResponse(c.fields);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->udp, c.udp);
    EXPECT_EQ(r->rx_auto, c.rxAuto);
    EXPECT_EQ(r->rx, c.rx);
  }
  auto resp = AuthResponseFields({.udp = true, .rx = 0, .rx_auto = true}, "p");
  EXPECT_EQ(resp[0], (quic::qpack::Field{"hysteria-udp", "true"}));
  EXPECT_EQ(resp[1], (quic::qpack::Field{"hysteria-cc-rx", "auto"}));
  auto pad = PaddingText(kAuthRequestPadding);
  EXPECT_GE(pad.size(), kAuthRequestPadding.min);
  EXPECT_LT(pad.size(), kAuthRequestPadding.max);
}

}  // namespace
}  // namespace zelk::hysteria2
