// The version 4 stream: per direction a 16-byte salt in the clear, then frames of a sealed
// 7-byte header (4, two ignored bytes, padding length P, payload length L) followed by P bytes
// of padding and the sealed payload, whose even-indexed leading bytes are exchanged with the
// padding's. Only the first frame of a direction carries padding; payload limits start near
// one segment and grow by 1,421 bytes a frame, again from the start after 30 s of quiet.
// L = 0 with P = 0 is the end-of-request marker, read as shadowaead::ErrZeroChunk().
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"
#include "kernel/transport/shadowsocks/shadowaead/stream.h"

namespace zelk::snell {

inline constexpr size_t kV4MaxPayload = 16383;
inline constexpr size_t kV4HeaderSize = 7;
inline constexpr size_t kV4SealedHeaderSize = kV4HeaderSize + shadowaead::kTagSize;  // 23
inline constexpr size_t kV4SegmentPayload = 1421;  // 23 + 1421 + 16 = 1460 bytes on the wire
inline constexpr Duration kV4IdleReset = std::chrono::seconds(30);

// Writes one datagram as one frame (version 4 streams and what wraps them).
class PacketFrameWriter {
 public:
  virtual ~PacketFrameWriter() = default;
  virtual netio::Task<Result<size_t>> WritePacketFrame(std::span<const std::byte> p) = 0;
};

struct V4Options {
  std::function<TimePoint()> now = [] { return Clock::now(); };
  // A fixed initial padding length instead of one drawn from 256..511 (tests).
  std::optional<uint16_t> initial_padding;
};

class V4Writer {
 public:
  V4Writer(netio::ConnPtr w, shadowaead::AEADPtr aead, std::array<std::byte, 16> salt, uint16_t initial_padding,
           std::function<TimePoint()> now)
      : w_(std::move(w)),
        aead_(std::move(aead)),
        salt_(salt),
        initial_padding_(initial_padding),
        now_(std::move(now)) {}

  // An empty p sends the end-of-request frame.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p);
  netio::Task<Result<size_t>> WritePacketFrame(std::span<const std::byte> p);
  uint16_t InitialPaddingLength() const { return initial_padding_; }

 private:
  size_t NextPayloadLimit();
  netio::Task<Result<void>> WriteFrame(std::span<const std::byte> payload, size_t padding);

  netio::ConnPtr w_;
  shadowaead::AEADPtr aead_;
  std::array<std::byte, 12> nonce_{};
  std::array<std::byte, 16> salt_;
  bool salt_sent_ = false;
  uint16_t initial_padding_;
  uint16_t payload_limit_ = 0;
  TimePoint last_write_{};
  std::function<TimePoint()> now_;
  AsyncMutex mu_;
};

class V4Reader {
 public:
  V4Reader(netio::ConnPtr r, shadowaead::AEADPtr aead) : r_(std::move(r)), aead_(std::move(aead)) {}
  // Bytes of one frame at most. A frame without padding that fits is opened in p itself.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p);

 private:
  struct Header {
    size_t padding, len;
  };
  netio::Task<Result<Header>> ReadHeader();
  // Reads the padding and the sealed payload into body, puts the exchanged bytes back and
  // opens the payload in place behind the padding.
  netio::Task<Result<void>> ReadBody(std::span<std::byte> body, size_t padding);

  netio::ConnPtr r_;
  shadowaead::AEADPtr aead_;
  std::array<std::byte, 12> nonce_{};
  shadowaead::ReadAhead ahead_;
  shadowaead::PooledRegion buf_;
  size_t off_ = 0, len_ = 0;  // buf_[off_, len_) is plaintext not handed out yet
  AsyncMutex mu_;
};

class V4Conn final : public net::WrappedConn, public PacketFrameWriter {
 public:
  V4Conn(netio::ConnPtr conn, std::span<const std::byte> psk, V4Options options = {})
      : WrappedConn(std::move(conn)), psk_(psk.begin(), psk.end()), options_(std::move(options)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<size_t>> WritePacketFrame(std::span<const std::byte> p) override;
  // Copies the stream to dst until its end (success) or an error, the end-of-request marker
  // included.
  netio::Task<Result<int64_t>> WriteTo(netio::Conn& dst);
  // Copies src into frames until src ends.
  netio::Task<Result<int64_t>> ReadFrom(netio::Conn& src);
  bool NeedHandshake() const override { return w_ == nullptr; }
  // The writer's initial padding length; none before the first write.
  std::optional<uint16_t> InitialPaddingLength() const {
    return w_ ? std::optional<uint16_t>(w_->InitialPaddingLength()) : std::nullopt;
  }

 private:
  netio::Task<Result<void>> InitReader();
  Result<void> InitWriter();

  std::vector<std::byte> psk_;
  V4Options options_;
  std::unique_ptr<V4Reader> r_;
  std::unique_ptr<V4Writer> w_;
};

// "snell v4 frame too large", "snell v4 zero chunk with padding", "snell v4 invalid frame header".
Error ErrV4FrameTooLarge();
Error ErrV4ZeroChunkWithPadding();
Error ErrV4InvalidFrameHeader();

}  // namespace zelk::snell
