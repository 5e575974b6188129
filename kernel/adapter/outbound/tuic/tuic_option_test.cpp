// The settings a "tuic" entry turns into: defaults, the datagram sizes, stream limits, the
// relay mode, the UUID and the refusals of the record.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/tuic/tuic.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/transport/tuic/v4/command.h"

namespace zelk::outbound {
namespace {

// The text in rest is spliced in right after the password of a flow-style YAML map, so a non-empty
// one has to start with a comma, as in ", token: tk". Decoder errors and NewTuic's refusals come
// back through the same Result.
Result<std::shared_ptr<Tuic>> BuildTuic(std::string_view rest,
                                        std::string_view uuid = "0b2f0c1e-7a3d-4e8b-9c6f-1d2e3f4a5b6c") {
  auto v = structure::ParseYaml("{name: t, server: tuic.example, port: 443, uuid: " + std::string(uuid) +
                                ", password: pw" + std::string(rest) + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  TuicOption option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewTuic(std::move(option));
}

TEST(TuicOutboundOption, DefaultsOnly) {
  auto t = BuildTuic("");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  const auto& plan = (*t)->Plan();
  EXPECT_EQ(plan.tls->NextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ(plan.tls->ServerName, "tuic.example");
  EXPECT_EQ((*t)->Option().RequestTimeout, 8000);
  EXPECT_EQ((*t)->Option().HeartbeatInterval, 10000);
  EXPECT_EQ((*t)->Option().MaxUdpRelayPacketSize, 1252);
  // The frame size follows the relay size plus 27 bytes: 1252 + 27 = 1279. The same gap shows in
  // the 700 to 727 row below.
  EXPECT_EQ(plan.quic.max_datagram_frame_size, 1279u);
  // The peer may open more streams than the client opens itself: 110 against the 90 checked below.
  // With max-open-streams 50 the pair is 55 and 50.
  EXPECT_EQ(plan.quic.max_incoming_bidi_streams, 110u);
  EXPECT_EQ(plan.quic.max_incoming_uni_streams, 110u);
  // 15 MiB for one stream and 64 MiB for the whole connection.
  EXPECT_EQ(plan.quic.stream_window, 15728640u);
  EXPECT_EQ(plan.quic.connection_window, 67108864u);
  // The heartbeat interval of 10000 doubles as the QUIC keep-alive, in milliseconds.
  EXPECT_EQ(plan.quic.keep_alive, std::chrono::milliseconds(10000));
  EXPECT_EQ(plan.cwnd, 32);
  EXPECT_EQ(plan.addr, "tuic.example:443");
  ASSERT_NE((*t)->ClientOption(), nullptr);
  const auto& c = *(*t)->ClientOption();
  EXPECT_EQ(c.MaxOpenStreams, 90);
  EXPECT_EQ(c.MaxUdpRelayPacketSize, 1170u);  // the largest version 5 payload
  EXPECT_EQ(c.UdpRelayMode, tuic::types::UdpRelayMode::Datagram);
  EXPECT_EQ(c.Password, "pw");
  // The first and last pairs of the default UUID text, 0b and 6c, show that the bytes keep the
  // order of the text.
  EXPECT_EQ(uint8_t(c.Uuid[0]), 0x0b);
  EXPECT_EQ(uint8_t(c.Uuid[15]), 0x6c);
  EXPECT_EQ((*t)->Addr(), "tuic.example:443");
  EXPECT_TRUE((*t)->SupportUDP());
}

// Each row adds one change to the defaults and lists the full outcome, so a side effect on another
// setting shows up too. A frame size of 1500 is cut to 1400, and the relay size stays at 1170
// unless a smaller one is asked for. The relay mode is matched by case, so "QUIC" falls back to
// datagrams. An ip replaces the host in the dialled address, while disable-sni empties the server
// name and leaves the address alone.
TEST(TuicOutboundOption, SizesLimitsModesAndNames) {
  struct Case {
    const char* rest;
    uint64_t frame, incoming;
    size_t relay;
    int64_t limit;
    tuic::types::UdpRelayMode mode;
    const char* addr;
    const char* sni;
  } cases[] = {
      {", max-open-streams: 50", 1279, 55, 1170, 50, tuic::types::UdpRelayMode::Datagram, "tuic.example:443",
       "tuic.example"},
      {", max-datagram-frame-size: 1500", 1400, 110, 1170, 90, tuic::types::UdpRelayMode::Datagram, "tuic.example:443",
       "tuic.example"},
      {", max-udp-relay-packet-size: 700", 727, 110, 700, 90, tuic::types::UdpRelayMode::Datagram, "tuic.example:443",
       "tuic.example"},
      {", udp-relay-mode: quic", 1279, 110, 1170, 90, tuic::types::UdpRelayMode::Stream, "tuic.example:443",
       "tuic.example"},
      {", udp-relay-mode: QUIC", 1279, 110, 1170, 90, tuic::types::UdpRelayMode::Datagram, "tuic.example:443",
       "tuic.example"},
      {", ip: 10.0.0.7, sni: front.example", 1279, 110, 1170, 90, tuic::types::UdpRelayMode::Datagram, "10.0.0.7:443",
       "front.example"},
      {", disable-sni: true", 1279, 110, 1170, 90, tuic::types::UdpRelayMode::Datagram, "tuic.example:443", ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the checks below read the same for all of them.
    SCOPED_TRACE(c.rest);
    auto t = BuildTuic(c.rest);
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_EQ((*t)->Plan().quic.max_datagram_frame_size, c.frame);
    EXPECT_EQ((*t)->Plan().quic.max_incoming_bidi_streams, c.incoming);
    EXPECT_EQ((*t)->ClientOption()->MaxUdpRelayPacketSize, c.relay);
    EXPECT_EQ((*t)->ClientOption()->MaxOpenStreams, c.limit);
    EXPECT_EQ((*t)->ClientOption()->UdpRelayMode, c.mode);
    EXPECT_EQ((*t)->Plan().addr, c.addr);
    EXPECT_EQ((*t)->Plan().tls->ServerName, c.sni);
  }
}

// A token selects version 4, even beside a UUID: its hash, the request time, fast open, and a
// relay size that is not cut to the version 5 limit.
TEST(TuicOutboundOption, ATokenSelectsVersionFour) {
  // The given frame size sets the relay size here: 1400 - 27 = 1373, which is above the 1170 that
  // version 5 would allow.
  auto t = BuildTuic(", token: tk, fast-open: true, max-datagram-frame-size: 1400, request-timeout: 3000");
  ASSERT_TRUE(t.has_value()) << t.error().Message();
  EXPECT_EQ((*t)->ClientOption(), nullptr);
  const auto* v4 = (*t)->ClientOptionV4();
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->Token, tuic::v4::GenTKN("tk"));
  EXPECT_TRUE(v4->FastOpen);
  EXPECT_EQ(v4->RequestTimeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(v4->MaxUdpRelayPacketSize, 1373u);
  EXPECT_EQ(v4->MaxOpenStreams, 90);
  // Without the extra keys version 4 takes the shared defaults, and its relay size stays at the
  // full 1252.
  auto defaults = BuildTuic(", token: tk");
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ((*defaults)->ClientOptionV4()->RequestTimeout, std::chrono::milliseconds(8000));
  EXPECT_EQ((*defaults)->ClientOptionV4()->MaxUdpRelayPacketSize, 1252u);
}

// A text that is no UUID is accepted and becomes sixteen zero bytes, whereas an unknown stream
// version or an unreadable fingerprint yields no adapter. The version error names the server
// address, so the entry can be found from the message.
TEST(TuicOutboundOption, ANonUuidTextGivesTheZeroUuidAndBadVersionsAreRefused) {
  auto t = BuildTuic("", "not-a-uuid");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->ClientOption()->Uuid, (std::array<std::byte, 16>{}));
  auto v3 = BuildTuic(", udp-over-stream-version: 3");
  ASSERT_FALSE(v3.has_value());
  EXPECT_EQ(v3.error().Message(), "tuic tuic.example:443 unknown udp over stream protocol version: 3");
  auto bad_pin = BuildTuic(", fingerprint: zz");
  EXPECT_FALSE(bad_pin.has_value());
}

}  // namespace
}  // namespace zelk::outbound
