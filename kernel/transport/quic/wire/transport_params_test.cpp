/*
 * Exercises the transport parameter codec in both directions: a fully populated struct is encoded
 * and decoded again, and handwritten byte strings are decoded directly. Each entry on the wire is
 * an id, a length and a value, with id and length as varints, so 04024100 is id 4, two bytes,
 * value 0x100. The verdict also depends on the sending side, so the same bytes pass as the
 * server's and fail as the client's. Refused input must yield the same error code whichever rule
 * it breaks.
 */
#include "kernel/transport/quic/wire/transport_params.h"

#include <gtest/gtest.h>

#include "kernel/transport/quic/wire/test_hex.h"

namespace zelk::quic::wire {
namespace {

// Every parameter gets a value other than its default. The encoder leaves defaults out, so a field
// left at its default would come back right even if the codec ignored it.
TEST(TransportParameters, ServerParametersRoundTrip) {
  TransportParameters p;
  p.original_destination_connection_id = ConnectionId(Hex("8394c8f03e515708"));
  p.max_idle_timeout_ms = 30000;
  p.stateless_reset_token.emplace();
  p.stateless_reset_token->fill(0x11);
  p.max_udp_payload_size = 1452;
  p.initial_max_data = 1u << 24;
  p.initial_max_stream_data_bidi_local = 1u << 20;
  p.initial_max_stream_data_bidi_remote = 1u << 21;
  p.initial_max_stream_data_uni = 1u << 19;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 3;
  p.ack_delay_exponent = 10;
  p.max_ack_delay_ms = 100;
  p.disable_active_migration = true;
  // The IPv6 address and the reset token stay zero while the IPv6 port is 8443, so the two ports
  // cannot be swapped unnoticed.
  p.preferred_address = PreferredAddress{{127, 0, 0, 1}, 443, {}, 8443, ConnectionId(Hex("aabbccdd")), {}};
  p.active_connection_id_limit = 8;
  p.initial_source_connection_id = ConnectionId(Hex("f067a5502a4262b5"));
  p.retry_source_connection_id = ConnectionId(Hex("0102"));
  p.max_datagram_frame_size = 65535;
  p.version_information = VersionInformation{kVersion2, {kVersion2, kVersion1}};

  const Bytes encoded = EncodeTransportParameters(p);
  auto back = DecodeTransportParameters(encoded, Sender::kServer);
  ASSERT_TRUE(back) << back.error().reason;
  EXPECT_EQ(back->original_destination_connection_id, p.original_destination_connection_id);
  EXPECT_EQ(back->max_idle_timeout_ms, 30000u);
  EXPECT_EQ(back->stateless_reset_token, p.stateless_reset_token);
  EXPECT_EQ(back->max_udp_payload_size, 1452u);
  EXPECT_EQ(back->initial_max_data, p.initial_max_data);
  EXPECT_EQ(back->initial_max_stream_data_bidi_local, p.initial_max_stream_data_bidi_local);
  EXPECT_EQ(back->initial_max_stream_data_bidi_remote, p.initial_max_stream_data_bidi_remote);
  EXPECT_EQ(back->initial_max_stream_data_uni, p.initial_max_stream_data_uni);
  EXPECT_EQ(back->initial_max_streams_bidi, 100u);
  EXPECT_EQ(back->initial_max_streams_uni, 3u);
  EXPECT_EQ(back->ack_delay_exponent, 10u);
  EXPECT_EQ(back->max_ack_delay_ms, 100u);
  EXPECT_TRUE(back->disable_active_migration);
  ASSERT_TRUE(back->preferred_address);
  EXPECT_EQ(back->preferred_address->ipv4_port, 443);
  EXPECT_EQ(back->preferred_address->cid.Hex(), "aabbccdd");
  EXPECT_EQ(back->active_connection_id_limit, 8u);
  EXPECT_EQ(back->initial_source_connection_id, p.initial_source_connection_id);
  EXPECT_EQ(back->retry_source_connection_id, p.retry_source_connection_id);
  EXPECT_EQ(back->max_datagram_frame_size, 65535u);
  ASSERT_TRUE(back->version_information);
  EXPECT_EQ(back->version_information->available, (std::vector<uint32_t>{kVersion2, kVersion1}));
  // Comparing the bytes again also covers members with no expectation of their own, such as
  // ipv6_port, the reset token and the chosen version.
  EXPECT_EQ(EncodeTransportParameters(*back), encoded);

  // The same bytes from a client carry parameters only a server may send.
  auto from_client = DecodeTransportParameters(encoded, Sender::kClient);
  ASSERT_FALSE(from_client);
  EXPECT_EQ(from_client.error().code, static_cast<uint64_t>(TransportErrorCode::kTransportParameterError));
}

TEST(TransportParameters, DefaultsAndUnknownParameters) {
  // A greasing parameter (31 * N + 27) of four bytes, then initial_max_data 0x100.
  auto p = DecodeTransportParameters(Hex("40d504deadbeef04024100"), Sender::kClient);
  // The id 40d5 is a two-byte varint, 0xd5 = 213 = 31 * 6 + 27. The decoder has to step over its
  // four value bytes to find id 4 behind them.
  ASSERT_TRUE(p) << p.error().reason;
  EXPECT_EQ(p->initial_max_data, 0x100u);
  EXPECT_EQ(p->max_udp_payload_size, 65527u);
  EXPECT_EQ(p->ack_delay_exponent, 3u);
  EXPECT_EQ(p->max_ack_delay_ms, 25u);
  EXPECT_EQ(p->active_connection_id_limit, 2u);
  EXPECT_EQ(p->max_datagram_frame_size, 0u);
  EXPECT_TRUE(EncodeTransportParameters(TransportParameters{}).empty());
}

// Most rows are one entry just outside its limit: 443f is 0x043f = 1087, below the minimum of
// 1200, and d000000000000001 is 2^60 + 1. The others break the framing, as in 04020000, where the
// integer ends after one of its two bytes.
TEST(TransportParameters, OutOfRangeValuesAreRefused) {
  struct Case {
    std::string hex;
    const char* why;
  } cases[] = {
      {"0302443f", "max_udp_payload_size 1087"},
      {"0a0115", "ack_delay_exponent 21"},
      {"0b0480004000", "max_ack_delay 2^14"},
      {"0e0101", "active_connection_id_limit 1"},
      {"0808d000000000000001", "initial_max_streams_bidi above 2^60"},
      {"020401020304", "stateless_reset_token of 4 bytes"},
      {"0c0100", "disable_active_migration with a value"},
      {"0f15000102030405060708090a0b0c0d0e0f1011121314", "connection id of 21 bytes"},
      {"04020000", "integer with bytes after it"},
      {"04024100040141", "initial_max_data twice"},
      {"0405", "value beyond the end"},
      {"110400000000", "chosen version 0"},
      {"1103000001", "version list not a multiple of four"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Decoding as the server's keeps the sender check out of play, so the reset token row fails
    // for its length and not for its origin.
    auto r = DecodeTransportParameters(Hex(c.hex), Sender::kServer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, static_cast<uint64_t>(TransportErrorCode::kTransportParameterError));
  }
}

}  // namespace
}  // namespace zelk::quic::wire
