// The TLS record layer as the mirror sees it (RFC 8446 section 5.1, RFC 5246 section 6.2):
// records are framed, never opened. The first record of a direction is examined byte by byte
// as it arrives, later ones are read whole through a buffered reader, and the two hello
// messages give up their randoms and the selected cipher suite.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kernel/common/net/buffered.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/tlsmirror/crypto.h"

namespace zelk::tlsmirror {

inline constexpr uint8_t kRecordChangeCipherSpec = 20;
inline constexpr uint8_t kRecordAlert = 21;
inline constexpr uint8_t kRecordHandshake = 22;
inline constexpr uint8_t kRecordApplicationData = 23;

inline constexpr size_t kRecordHeaderLen = 5;
inline constexpr size_t kMaxFragment = 16384;
// Buffers of the first read and of buffered input; raw copies move 32 KiB at a time.
inline constexpr size_t kMirrorBufferSize = 64 * 1024;
inline constexpr size_t kRawCopyChunk = 32 * 1024;

Error ErrRecordTooLarge();  // "tlsmirror: tls record is too large"

// One record. The storage keeps room for the header in front of the fragment, so a record is
// written with one write.
struct record {
  uint8_t recordType = 0;
  std::array<uint8_t, 2> version{};
  bool inserted = false;  // a hidden record made here, not read from a peer

  // A record with a fragment of n zero bytes.
  static record WithFragment(uint8_t type, std::array<uint8_t, 2> version, size_t n);
  // A record holding a copy of the fragment.
  static record CopyOf(uint8_t type, std::array<uint8_t, 2> version, ByteView fragment);
  std::span<uint8_t> fragment() { return std::span(wire_).subspan(kRecordHeaderLen); }
  std::span<const uint8_t> fragment() const { return std::span(wire_).subspan(kRecordHeaderLen); }
  // The header filled in, then the fragment.
  std::span<const uint8_t> Wire();

 private:
  Bytes wire_ = Bytes(kRecordHeaderLen);
};

// What the bytes held so far say about the first record of a direction.
enum class FirstRecord { kNeedMore, kComplete };
// Errors: "tlsmirror: unexpected first tls record type", "tlsmirror: unexpected first tls
// record version", "tlsmirror: tls record is too large".
Result<FirstRecord> peekFirstHandshakeRecord(ByteView held);
// The complete first record at the front of held.
record FirstRecordOf(ByteView held);

// The next record: the header, then exactly the announced fragment. On an error nothing has
// been consumed from the reader (its bytes are still there for a raw copy).
netio::Task<Result<record>> readRecord(std::shared_ptr<net::BufferedReader> reader);
// "tlsmirror: tls record is too large" for a fragment above 16384 bytes.
netio::Task<Result<void>> writeRecord(netio::ConnPtr dst, record* rec);
// Copies the reader to dst until it ends (the end of input is success).
netio::Task<Result<void>> copyFlush(netio::ConnPtr dst, std::shared_ptr<net::BufferedReader> src);
netio::Task<Result<void>> writeRawFlush(netio::ConnPtr dst, ByteView raw);

// The client random of a ClientHello fragment (handshake type 1, at least 38 bytes).
std::optional<Random> ClientHelloRandom(ByteView fragment);
struct ServerHelloInfo {
  Random random;
  uint16_t cipherSuite = 0;
};
// The server random and selected suite of a ServerHello fragment (handshake type 2).
std::optional<ServerHelloInfo> ParseServerHello(ByteView fragment);

}  // namespace zelk::tlsmirror
