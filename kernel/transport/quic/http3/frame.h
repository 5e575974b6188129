// HTTP/3 frames, stream types, settings and error codes (RFC 9114 sections 6.2, 7 and 8),
// with the settings of extended CONNECT (RFC 9220) and HTTP datagrams (RFC 9297).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kernel/transport/quic/wire/varint.h"

namespace zelk::quic::http3 {

namespace frame {
inline constexpr uint64_t kData = 0x00;
inline constexpr uint64_t kHeaders = 0x01;
inline constexpr uint64_t kCancelPush = 0x03;
inline constexpr uint64_t kSettings = 0x04;
inline constexpr uint64_t kPushPromise = 0x05;
inline constexpr uint64_t kGoaway = 0x07;
inline constexpr uint64_t kMaxPushId = 0x0d;
}  // namespace frame

namespace stream_type {
inline constexpr uint64_t kControl = 0x00;
inline constexpr uint64_t kPush = 0x01;
inline constexpr uint64_t kQpackEncoder = 0x02;
inline constexpr uint64_t kQpackDecoder = 0x03;
}  // namespace stream_type

namespace error {
inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kGeneralProtocolError = 0x101;
inline constexpr uint64_t kInternalError = 0x102;
inline constexpr uint64_t kStreamCreationError = 0x103;
inline constexpr uint64_t kClosedCriticalStream = 0x104;
inline constexpr uint64_t kFrameUnexpected = 0x105;
inline constexpr uint64_t kFrameError = 0x106;
inline constexpr uint64_t kIdError = 0x108;
inline constexpr uint64_t kSettingsError = 0x109;
inline constexpr uint64_t kMissingSettings = 0x10a;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kMessageError = 0x10e;
inline constexpr uint64_t kDatagramError = 0x33;  // RFC 9297 section 2.1
}  // namespace error

struct Settings {
  uint64_t qpack_max_table_capacity = 0;
  uint64_t max_field_section_size = UINT64_MAX;  // unlimited unless sent
  uint64_t qpack_blocked_streams = 0;
  bool enable_connect_protocol = false;  // RFC 9220 section 3
  bool h3_datagram = false;              // RFC 9297 section 2.1.1
  // Settings of a service's own, sent after the others (not decoded).
  std::vector<std::pair<uint64_t, uint64_t>> extra;
};

// The SETTINGS frame's payload.
wire::Bytes EncodeSettings(const Settings& s);
// Fails for a setting sent twice, an HTTP/2 setting (0x02 to 0x05), or a boolean setting
// other than 0 or 1; unknown settings are ignored (RFC 9114 section 7.2.4.1).
std::optional<Settings> DecodeSettings(wire::ByteView payload);

// A whole frame: type, length, payload.
void AppendFrame(wire::Bytes& out, uint64_t type, wire::ByteView payload);
// Frame types reserved for greasing (0x1f * N + 0x21), and the HTTP/2 types HTTP/3 forbids.
bool IsReservedType(uint64_t type);
bool IsHttp2Type(uint64_t type);

}  // namespace zelk::quic::http3
