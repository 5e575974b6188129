// Reads HTTP/3 frames (RFC 9114 section 7.1) off the bytes of one stream: the type and length
// of each frame, the whole payload of a bounded frame (control frames, HEADERS), and DATA
// payloads, which go straight into the caller's buffer whenever nothing is buffered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::quic::http3 {

struct FrameHead {
  uint64_t type = 0;
  uint64_t length = 0;
  size_t size = 0;  // bytes of the type and length fields
};

// The frame head at the start of `in`; nullopt while `in` holds only part of it.
std::optional<FrameHead> ParseFrameHead(wire::ByteView in);

class FrameReader {
 public:
  // One read of the stream: at least one byte, or its error (ErrEOF() at its end).
  using ReadFn = std::function<netio::Task<Result<size_t>>(std::span<std::byte>)>;
  // `buffered`: bytes already taken off the stream, read first.
  explicit FrameReader(ReadFn read, wire::Bytes buffered = {}) : read_(std::move(read)), buf_(std::move(buffered)) {}

  // The next frame head; nullopt at a clean end of the stream between frames, "http3: stream
  // ended inside a frame header" at an end inside one.
  netio::Task<Result<std::optional<FrameHead>>> Head();
  // n bytes of payload at once; "http3: stream ended inside a frame" at an end before them.
  netio::Task<Result<wire::Bytes>> Payload(uint64_t n);
  netio::Task<Result<void>> Skip(uint64_t n);
  // Up to p.size() of the next `left` payload bytes, at least one.
  netio::Task<Result<size_t>> Some(std::span<std::byte> p, uint64_t left);
  // A variable-length integer (a unidirectional stream's type).
  netio::Task<Result<uint64_t>> Varint();

 private:
  // One more read appended to the buffer.
  netio::Task<Result<void>> More();
  void Compact();

  ReadFn read_;
  wire::Bytes buf_;
  size_t pos_ = 0;
};

}  // namespace zelk::quic::http3
