// QUIC transport parameters (RFC 9000 section 18), carried in the TLS extension
// quic_transport_parameters, with max_datagram_frame_size (RFC 9221 section 3) and
// version_information (RFC 9368 section 3). Decoding checks every value's range and which
// side may send it; any fault is TRANSPORT_PARAMETER_ERROR.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "kernel/transport/quic/wire/header.h"
#include "kernel/transport/quic/wire/transport_error.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::quic::wire {

// TLS extension number of quic_transport_parameters (RFC 9001 section 8.2).
inline constexpr uint16_t kTransportParametersExtension = 0x39;

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  ConnectionId cid;
  std::array<uint8_t, 16> reset_token{};
};

struct VersionInformation {
  uint32_t chosen = 0;
  std::vector<uint32_t> available;
};

struct TransportParameters {
  std::optional<ConnectionId> original_destination_connection_id;  // server only
  uint64_t max_idle_timeout_ms = 0;                                // 0: none
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;    // server only
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;  // server only
  uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionId> initial_source_connection_id;
  std::optional<ConnectionId> retry_source_connection_id;  // server only
  uint64_t max_datagram_frame_size = 0;                    // 0: datagrams not accepted
  std::optional<VersionInformation> version_information;
};

enum class Sender { kClient, kServer };

// Writes the parameters that differ from their defaults, the connection IDs when present.
Bytes EncodeTransportParameters(const TransportParameters& p);
// Reads the extension body sent by `from`; unknown parameters are skipped (RFC 9000 section
// 18.1 reserves some for greasing).
WireResult<TransportParameters> DecodeTransportParameters(ByteView data, Sender from);

}  // namespace zelk::quic::wire
