/*
 * Converts a Settings value to and from the payload of a SETTINGS frame, puts type and length in
 * front of a payload, and classifies frame types. The encoder leaves out fields that hold their
 * default and the decoder starts from those same defaults, so an absent setting reads back as its
 * default. Nothing here keeps state between calls.
 */
#include "kernel/transport/quic/http3/frame.h"

#include <set>

namespace zelk::quic::http3 {

namespace {

namespace id {
constexpr uint64_t kQpackMaxTableCapacity = 0x01;
constexpr uint64_t kMaxFieldSectionSize = 0x06;
constexpr uint64_t kQpackBlockedStreams = 0x07;
constexpr uint64_t kEnableConnectProtocol = 0x08;
constexpr uint64_t kH3Datagram = 0x33;
}  // namespace id

}  // namespace

wire::Bytes EncodeSettings(const Settings& s) {
  wire::Bytes out;
  wire::Writer w(out);
  auto put = [&w](uint64_t k, uint64_t v) {
    w.Varint(k);
    w.Varint(v);
  };
  if (s.qpack_max_table_capacity) put(id::kQpackMaxTableCapacity, s.qpack_max_table_capacity);
  // UINT64_MAX stands for no limit and is above the largest QUIC varint, 2^62 - 1, so it can only
  // be expressed by sending nothing; 0 is a real limit and is sent.
  if (s.max_field_section_size != UINT64_MAX) put(id::kMaxFieldSectionSize, s.max_field_section_size);
  if (s.qpack_blocked_streams) put(id::kQpackBlockedStreams, s.qpack_blocked_streams);
  if (s.enable_connect_protocol) put(id::kEnableConnectProtocol, 1);
  if (s.h3_datagram) put(id::kH3Datagram, 1);
  for (const auto& [k, v] : s.extra) put(k, v);
  return out;
}

std::optional<Settings> DecodeSettings(wire::ByteView payload) {
  Settings s;
  wire::Reader r(payload);
  std::set<uint64_t> seen;
  while (!r.Empty()) {
    uint64_t k = 0, v = 0;
    if (!r.Varint(k) || !r.Varint(v)) return std::nullopt;
    // Recorded before the identifier is examined, so a repeated unknown setting fails as well.
    if (!seen.insert(k).second) return std::nullopt;
    if (k >= 0x02 && k <= 0x05) return std::nullopt;
    switch (k) {
      case id::kQpackMaxTableCapacity:
        s.qpack_max_table_capacity = v;
        break;
      case id::kMaxFieldSectionSize:
        s.max_field_section_size = v;
        break;
      case id::kQpackBlockedStreams:
        s.qpack_blocked_streams = v;
        break;
      case id::kEnableConnectProtocol:
        if (v > 1) return std::nullopt;
        s.enable_connect_protocol = v == 1;
        break;
      case id::kH3Datagram:
        if (v > 1) return std::nullopt;
        s.h3_datagram = v == 1;
        break;
      default:
        break;
    }
  }
  return s;
}

void AppendFrame(wire::Bytes& out, uint64_t type, wire::ByteView payload) {
  wire::Writer w(out);
  w.Varint(type);
  w.VarintBytes(payload);
}

// The first test stops the unsigned subtraction from wrapping: 0x11 - 0x21 would become 2^64 - 16,
// a multiple of 0x1f, and count as reserved.
bool IsReservedType(uint64_t type) { return type >= 0x21 && (type - 0x21) % 0x1f == 0; }
bool IsHttp2Type(uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

}  // namespace zelk::quic::http3
