/*
 * Converts transport parameters to and from their wire form, a sequence of ID, length and value.
 * The encoder leaves out values equal to their defaults, and the decoder starts from a
 * default-constructed struct, so both sides depend on the same defaults in TransportParameters.
 * The decoder checks each parameter by itself as it arrives and stops at the first bad one,
 * returning an error instead of a partly filled result. The encoder checks no ranges, so its
 * caller must supply valid values.
 */
#include "kernel/transport/quic/wire/transport_params.h"

#include <algorithm>
#include <bitset>

#include <fmt/format.h>

namespace zelk::quic::wire {

namespace {

namespace id {
constexpr uint64_t kOriginalDcid = 0x00;
constexpr uint64_t kMaxIdleTimeout = 0x01;
constexpr uint64_t kStatelessResetToken = 0x02;
constexpr uint64_t kMaxUdpPayloadSize = 0x03;
constexpr uint64_t kInitialMaxData = 0x04;
constexpr uint64_t kInitialMaxStreamDataBidiLocal = 0x05;
constexpr uint64_t kInitialMaxStreamDataBidiRemote = 0x06;
constexpr uint64_t kInitialMaxStreamDataUni = 0x07;
constexpr uint64_t kInitialMaxStreamsBidi = 0x08;
constexpr uint64_t kInitialMaxStreamsUni = 0x09;
constexpr uint64_t kAckDelayExponent = 0x0a;
constexpr uint64_t kMaxAckDelay = 0x0b;
constexpr uint64_t kDisableActiveMigration = 0x0c;
constexpr uint64_t kPreferredAddress = 0x0d;
constexpr uint64_t kActiveConnectionIdLimit = 0x0e;
constexpr uint64_t kInitialScid = 0x0f;
constexpr uint64_t kRetryScid = 0x10;
constexpr uint64_t kVersionInformation = 0x11;
// The highest ID known here. The decoder's duplicate check is sized to end at it, so a larger ID
// needs a larger bitset there.
constexpr uint64_t kMaxDatagramFrameSize = 0x20;
}  // namespace id

// The value is a varint inside a length-prefixed field, so its own size is written first. A
// max_udp_payload_size of 1200 becomes 03 02 44 b0: ID, length 2, value.
void PutVarintParam(Writer& w, uint64_t param, uint64_t value) {
  w.Varint(param);
  w.Varint(VarintLen(value));
  w.Varint(value);
}

// An empty value still writes its ID and a zero length, which is how a flag parameter is sent.
void PutBytesParam(Writer& w, uint64_t param, ByteView value) {
  w.Varint(param);
  w.VarintBytes(value);
}

// Puts the parameter ID in the reason, since the error code is the same for all parameters. No
// frame type is given, so it stays 0.
std::unexpected<TransportError> BadParam(uint64_t param, std::string_view what) {
  return WireFail(TransportErrorCode::kTransportParameterError,
                  fmt::format("transport parameter {:#x}: {}", param, what));
}

}  // namespace

Bytes EncodeTransportParameters(const TransportParameters& p) {
  // Supplies the values to compare with, so the defaults are not repeated here.
  const TransportParameters defaults;
  Bytes out;
  Writer w(out);
  if (p.original_destination_connection_id)
    PutBytesParam(w, id::kOriginalDcid, p.original_destination_connection_id->View());
  // Zero is left out, as for the limits below: the receiver reads a missing parameter as zero.
  if (p.max_idle_timeout_ms) PutVarintParam(w, id::kMaxIdleTimeout, p.max_idle_timeout_ms);
  if (p.stateless_reset_token) PutBytesParam(w, id::kStatelessResetToken, *p.stateless_reset_token);
  if (p.max_udp_payload_size != defaults.max_udp_payload_size) {
    PutVarintParam(w, id::kMaxUdpPayloadSize, p.max_udp_payload_size);
  }
  const std::pair<uint64_t, uint64_t> numbers[] = {
      {id::kInitialMaxData, p.initial_max_data},
      {id::kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local},
      {id::kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote},
      {id::kInitialMaxStreamDataUni, p.initial_max_stream_data_uni},
      {id::kInitialMaxStreamsBidi, p.initial_max_streams_bidi},
      {id::kInitialMaxStreamsUni, p.initial_max_streams_uni},
  };
  // These limits share one rule: a zero is not sent.
  for (auto [param, value] : numbers) {
    if (value) PutVarintParam(w, param, value);
  }
  if (p.ack_delay_exponent != defaults.ack_delay_exponent)
    PutVarintParam(w, id::kAckDelayExponent, p.ack_delay_exponent);
  if (p.max_ack_delay_ms != defaults.max_ack_delay_ms) PutVarintParam(w, id::kMaxAckDelay, p.max_ack_delay_ms);
  // Presence alone is the signal; a false flag is simply not written.
  if (p.disable_active_migration) PutBytesParam(w, id::kDisableActiveMigration, {});
  if (p.preferred_address) {
    const auto& a = *p.preferred_address;
    // Built in a separate buffer because the length must come before the body. The field order
    // must match the kPreferredAddress case of the decoder. An 8-byte ID gives 4 + 2 + 16 + 2 + 1
    // + 8 + 16 = 49 bytes.
    Bytes body;
    Writer b(body);
    b.Append(a.ipv4);
    b.U16(a.ipv4_port);
    b.Append(a.ipv6);
    b.U16(a.ipv6_port);
    b.U8(static_cast<uint8_t>(a.cid.Size()));
    b.Append(a.cid.View());
    b.Append(a.reset_token);
    PutBytesParam(w, id::kPreferredAddress, body);
  }
  if (p.active_connection_id_limit != defaults.active_connection_id_limit) {
    PutVarintParam(w, id::kActiveConnectionIdLimit, p.active_connection_id_limit);
  }
  if (p.initial_source_connection_id) PutBytesParam(w, id::kInitialScid, p.initial_source_connection_id->View());
  if (p.retry_source_connection_id) PutBytesParam(w, id::kRetryScid, p.retry_source_connection_id->View());
  if (p.max_datagram_frame_size) PutVarintParam(w, id::kMaxDatagramFrameSize, p.max_datagram_frame_size);
  if (p.version_information) {
    Bytes body;
    Writer b(body);
    // The chosen version comes first and the available ones follow without a count; the receiver
    // works out their number from the length.
    b.U32(p.version_information->chosen);
    for (uint32_t v : p.version_information->available) b.U32(v);
    PutBytesParam(w, id::kVersionInformation, body);
  }
  return out;
}

// from names the side that sent the data, not the side decoding it. Parameters may come in any
// order, and one that is absent keeps its default. Empty data is valid and yields all defaults.
WireResult<TransportParameters> DecodeTransportParameters(ByteView data, Sender from) {
  TransportParameters p;
  Reader r(data);
  // One bit for each ID from 0x00 to 0x20. Unknown IDs in that range are also refused when
  // repeated, while repeats of higher IDs pass unnoticed because they are ignored anyway.
  std::bitset<0x21> seen;
  while (!r.Empty()) {
    uint64_t param = 0;
    ByteView value;
    // Reads the whole value before looking at the ID, so an unknown parameter is skipped by its
    // length and the next one starts in the right place.
    if (!r.Varint(param) || !r.VarintBytes(value)) return BadParam(param, "truncated");
    if (param < seen.size()) {
      if (seen[param]) return BadParam(param, "sent twice");
      seen[param] = true;
    }
    const bool server_only = param == id::kOriginalDcid || param == id::kStatelessResetToken ||
                             param == id::kPreferredAddress || param == id::kRetryScid;
    // Comes before the value is examined, so a client sending one of these is refused even if the
    // value is well formed.
    if (server_only && from == Sender::kClient) return BadParam(param, "only a server may send it");
    Reader v(value);
    uint64_t n = 0;
    // The value must be exactly one varint: v.Empty() refuses trailing bytes inside the declared
    // length.
    auto number = [&]() -> bool { return v.Varint(n) && v.Empty(); };
    auto cid = [&]() -> std::optional<ConnectionId> {
      // Has to be checked here, because the ConnectionId constructor would silently cut a longer
      // value to 20 bytes. An empty ID is accepted.
      if (value.size() > kMaxConnectionIdLen) return std::nullopt;
      return ConnectionId(value);
    };
    switch (param) {
      case id::kOriginalDcid:
      case id::kInitialScid:
      case id::kRetryScid: {
        auto c = cid();
        if (!c) return BadParam(param, "connection id too long");
        (param == id::kOriginalDcid  ? p.original_destination_connection_id
         : param == id::kInitialScid ? p.initial_source_connection_id
                                     : p.retry_source_connection_id) = *c;
        break;
      }
      case id::kStatelessResetToken:
        if (value.size() != 16) return BadParam(param, "not 16 bytes");
        // Creates the array inside the optional first, so that the copy has somewhere to write;
        // the size check above makes it fill exactly.
        p.stateless_reset_token.emplace();
        std::copy(value.begin(), value.end(), p.stateless_reset_token->begin());
        break;
      case id::kDisableActiveMigration:
        if (!value.empty()) return BadParam(param, "not empty");
        p.disable_active_migration = true;
        break;
      case id::kPreferredAddress: {
        PreferredAddress a;
        ByteView v4, v6, c, token;
        uint8_t len = 0;
        // The conditions run left to right in wire order, so len is checked before it is used to
        // read the ID. Unlike the ID parameters above, an ID of length 0 is refused here. The
        // final v.Empty() refuses extra bytes.
        if (!v.Fixed(4, v4) || !v.U16(a.ipv4_port) || !v.Fixed(16, v6) || !v.U16(a.ipv6_port) || !v.U8(len) ||
            len < 1 || len > kMaxConnectionIdLen || !v.Fixed(len, c) || !v.Fixed(16, token) || !v.Empty()) {
          return BadParam(param, "malformed");
        }
        std::copy(v4.begin(), v4.end(), a.ipv4.begin());
        std::copy(v6.begin(), v6.end(), a.ipv6.begin());
        a.cid = ConnectionId(c);
        std::copy(token.begin(), token.end(), a.reset_token.begin());
        p.preferred_address = a;
        break;
      }
      case id::kVersionInformation: {
        VersionInformation info;
        // A non-empty multiple of 4 guarantees that the U32 reads below succeed. Four bytes alone
        // are accepted: a chosen version with an empty available list.
        if (value.empty() || value.size() % 4 != 0) return BadParam(param, "malformed");
        v.U32(info.chosen);
        if (info.chosen == 0) return BadParam(param, "chosen version 0");
        while (!v.Empty()) {
          uint32_t ver = 0;
          v.U32(ver);
          info.available.push_back(ver);
        }
        p.version_information = std::move(info);
        break;
      }
      case id::kMaxIdleTimeout:
      case id::kMaxUdpPayloadSize:
      case id::kInitialMaxData:
      case id::kInitialMaxStreamDataBidiLocal:
      case id::kInitialMaxStreamDataBidiRemote:
      case id::kInitialMaxStreamDataUni:
      case id::kInitialMaxStreamsBidi:
      case id::kInitialMaxStreamsUni:
      case id::kAckDelayExponent:
      case id::kMaxAckDelay:
      case id::kActiveConnectionIdLimit:
      case id::kMaxDatagramFrameSize: {
        if (!number()) return BadParam(param, "not one integer");
        // n now holds the parsed value. The inner switch applies each parameter's own range before
        // storing it, so a value out of range does not reach p.
        switch (param) {
          case id::kMaxIdleTimeout:
            p.max_idle_timeout_ms = n;
            break;
          case id::kMaxUdpPayloadSize:
            if (n < 1200) return BadParam(param, "below 1200");
            p.max_udp_payload_size = n;
            break;
          case id::kInitialMaxData:
            p.initial_max_data = n;
            break;
          case id::kInitialMaxStreamDataBidiLocal:
            p.initial_max_stream_data_bidi_local = n;
            break;
          case id::kInitialMaxStreamDataBidiRemote:
            p.initial_max_stream_data_bidi_remote = n;
            break;
          case id::kInitialMaxStreamDataUni:
            p.initial_max_stream_data_uni = n;
            break;
          case id::kInitialMaxStreamsBidi:
          case id::kInitialMaxStreamsUni:
            // The limit itself is allowed: 2^60 passes and 2^60 + 1 is refused.
            if (n > kMaxStreams) return BadParam(param, "more than 2^60 streams");
            (param == id::kInitialMaxStreamsBidi ? p.initial_max_streams_bidi : p.initial_max_streams_uni) = n;
            break;
          case id::kAckDelayExponent:
            if (n > 20) return BadParam(param, "above 20");
            p.ack_delay_exponent = n;
            break;
          case id::kMaxAckDelay:
            // The bound is exclusive, so 16383 is the largest delay accepted.
            if (n >= (1u << 14)) return BadParam(param, "2^14 or more");
            p.max_ack_delay_ms = n;
            break;
          case id::kActiveConnectionIdLimit:
            // Zero and one are refused when sent; leaving the parameter out gives the default
            // instead.
            if (n < 2) return BadParam(param, "below 2");
            p.active_connection_id_limit = n;
            break;
          case id::kMaxDatagramFrameSize:
            p.max_datagram_frame_size = n;
            break;
        }
        break;
      }
      default:
        // Its bytes were already consumed above, so the loop goes on with the next parameter.
        // Failing here would break peers that use extensions.
        break;  // unknown or reserved: ignored
    }
  }
  return p;
}

}  // namespace zelk::quic::wire
