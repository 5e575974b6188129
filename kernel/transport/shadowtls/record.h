// TLS records as ShadowTLS sees them (RFC 8446 section 5.1): one whole record, header and
// payload, is a frame. Reading frames, finding the server name of a ClientHello and telling a
// TLS 1.3 ServerHello apart are shared by every version of the protocol.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kernel/common/netio/conn.h"

namespace zelk::shadowtls {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;

inline constexpr uint8_t kClientHello = 1;
inline constexpr uint8_t kServerHello = 2;

inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kTagLen = 4;
// The largest payload piece a record built here carries.
inline constexpr size_t kMaxPiece = 16384;
// Bytes 11-42 of a ServerHello frame.
inline constexpr size_t kRandomOffset = 11;
inline constexpr size_t kRandomLen = 32;

inline uint16_t Uint16At(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

// Reads one record: the 5-byte header, then as many payload bytes as it announces. A stream
// that ends before the first byte gives end of stream, one that ends inside "unexpected EOF".
netio::Task<Result<Bytes>> readFrame(netio::ConnPtr conn);

// Reads whole records like readFrame, but across calls: a read that fails (a deadline)
// keeps the bytes of the record that came so far for the next call.
class recordReader {
 public:
  netio::Task<Result<Bytes>> Next(netio::Conn& conn);

 private:
  Bytes buffer_;
  size_t offset_ = 0;
};

// A record header of the type with version 3,3 and the length.
std::array<uint8_t, kHeaderLen> RecordHeader(uint8_t type, size_t length);

// Sends header, prefix and payload as one write.
netio::Task<Result<void>> WriteParts(const netio::ConnPtr& conn, std::span<const uint8_t> header,
                                     std::span<const uint8_t> prefix, std::span<const uint8_t> payload);
inline netio::Task<Result<void>> WriteFrame(const netio::ConnPtr& conn, std::span<const uint8_t> frame) {
  return WriteParts(conn, frame, {}, {});
}

// The host name of the ClientHello in the frame. Errors: "shadow-tls: invalid ClientHello",
// "unexpected EOF" for truncated structures, "shadow-tls: ClientHello has no SNI" and
// "shadow-tls: ClientHello has no host name".
Result<std::string> extractServerName(std::span<const uint8_t> frame);
Result<std::string> parseServerNameExtension(std::span<const uint8_t> data);

// True when the frame is a ServerHello whose supported_versions selects TLS 1.3.
bool isServerHelloSupportTLS13(std::span<const uint8_t> frame);

// A ServerHello frame long enough to hold the server random.
inline bool IsServerHello(std::span<const uint8_t> frame) {
  return frame.size() >= kRandomOffset + kRandomLen && frame[0] == kHandshake && frame[5] == kServerHello;
}

}  // namespace zelk::shadowtls
