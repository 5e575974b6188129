// The settings a "shadowquic" entry turns into: defaults, QUIC versions, rates and refusals.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/shadowquic/shadowquic.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::outbound {
namespace {

// The text in rest lands before the closing brace of the map, so it has to be empty or begin with
// a comma. Nothing is dialled; the tests look only at the plan and client options.
Result<std::shared_ptr<ShadowQuic>> BuildShadowQuic(std::string_view rest) {
  auto v = structure::ParseYaml("{name: s, server: sq.example, port: 443, username: u, password: pw" +
                                std::string(rest) + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  ShadowQuicOption option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewShadowQuic(std::move(option));
}

TEST(ShadowQuicOutboundOption, Defaults) {
  auto s = BuildShadowQuic("");
  ASSERT_TRUE(s) << s.error().Message();
  const auto& plan = (*s)->Plan();
  EXPECT_EQ(plan.tls->NextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ(plan.tls->ServerName, "sq.example");
  EXPECT_EQ(plan.quic.version, 1u);
  EXPECT_EQ(plan.quic.max_incoming_bidi_streams, 1024u);
  EXPECT_EQ(plan.quic.max_incoming_uni_streams, 1024u);
  EXPECT_EQ(plan.quic.max_datagram_frame_size, 1400u);
  EXPECT_EQ(plan.quic.keep_alive, std::chrono::milliseconds(0));
  // The login hook is set without being asked for, while the session cache below appears only with
  // zero-rtt.
  EXPECT_TRUE(plan.quic.edit_client_handshake);
  EXPECT_FALSE(plan.quic.session_cache);
  EXPECT_EQ((*s)->ClientOption().CWND, 32);
  EXPECT_EQ((*s)->ClientOption().SendBPS, 0u);
  EXPECT_EQ(plan.addr, "sq.example:443");
}

TEST(ShadowQuicOutboundOption, Settings) {
  auto s = BuildShadowQuic(
      ", sni: front.example, quic-versions: [v2, V1, rfc9369], keep-alive-interval: 5000, up: '100 Mbps',"
      " down: 50, zero-rtt: true, udp-over-stream: true, cwnd: 64");
  ASSERT_TRUE(s) << s.error().Message();
  const auto& plan = (*s)->Plan();
  EXPECT_EQ(plan.tls->ServerName, "front.example");
  // This is the number of QUIC version 2 (RFC 9369), the first name in the list.
  EXPECT_EQ(plan.quic.version, 0x6b3343cfu);
  // Three names leave two versions: "rfc9369" is version 2 again and is dropped, and "V1" matches
  // despite its capital.
  EXPECT_EQ(plan.versions, (std::vector<uint32_t>{0x6b3343cfu, 1u}));
  EXPECT_EQ(plan.quic.keep_alive, std::chrono::milliseconds(5000));
  EXPECT_TRUE(plan.quic.session_cache);
  EXPECT_TRUE(plan.early);
  EXPECT_TRUE((*s)->ClientOption().UDPOverStream);
  // Bits become bytes: 100,000,000 / 8 = 12,500,000 per second.
  EXPECT_EQ((*s)->ClientOption().SendBPS, 12500000u);
  // The bare 50 is read as 50 Mbps: 50,000,000 / 8 = 6,250,000.
  EXPECT_EQ((*s)->ClientOption().ReceiveBPS, 6250000u);
  EXPECT_EQ((*s)->ClientOption().CWND, 64);
  // A negative interval is not an error; it leaves keep-alive off.
  EXPECT_EQ(BuildShadowQuic(", keep-alive-interval: -3").value()->Plan().quic.keep_alive, std::chrono::milliseconds(0));
}

// One unknown name fails the whole list, even behind a good one, and the parser's text arrives
// without a prefix.
TEST(ShadowQuicOutboundOption, AnUnknownQuicVersionIsRefused) {
  auto s = BuildShadowQuic(", quic-versions: [v1, draft-29]");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "unsupported QUIC version \"draft-29\" (supported: v1, v2)");
}

}  // namespace
}  // namespace zelk::outbound
