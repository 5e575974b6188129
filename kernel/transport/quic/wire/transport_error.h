// Transport error codes (RFC 9000 section 20.1) and the error a codec or a connection reports
// when the peer breaks the protocol: the code and frame type that go into the
// CONNECTION_CLOSE frame, and a reason for the log and the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kernel/common/errors/error.h"

namespace zelk::quic::wire {

enum class TransportErrorCode : uint64_t {
  kNoError = 0x00,
  kInternalError = 0x01,
  kConnectionRefused = 0x02,
  kFlowControlError = 0x03,
  kStreamLimitError = 0x04,
  kStreamStateError = 0x05,
  kFinalSizeError = 0x06,
  kFrameEncodingError = 0x07,
  kTransportParameterError = 0x08,
  kConnectionIdLimitError = 0x09,
  kProtocolViolation = 0x0a,
  kInvalidToken = 0x0b,
  kApplicationError = 0x0c,
  kCryptoBufferExceeded = 0x0d,
  kKeyUpdateError = 0x0e,
  kAeadLimitReached = 0x0f,
  kNoViablePath = 0x10,
  // 0x0100 to 0x01ff: a TLS alert (the low byte) raised by the handshake.
  kCryptoErrorBase = 0x100,
};

// The code's name as RFC 9000 writes it ("FRAME_ENCODING_ERROR", "CRYPTO_ERROR (0x12a)").
std::string TransportErrorName(uint64_t code);

struct TransportError {
  uint64_t code = 0;
  uint64_t frame_type = 0;  // the frame that caused it, 0 when none
  std::string reason;

  TransportError() = default;
  TransportError(TransportErrorCode c, std::string r, uint64_t frame = 0)
      : code(static_cast<uint64_t>(c)), frame_type(frame), reason(std::move(r)) {}

  // "quic: FRAME_ENCODING_ERROR: <reason>".
  Error ToError() const;
};

template <class T = void>
using WireResult = std::expected<T, TransportError>;

inline std::unexpected<TransportError> WireFail(TransportErrorCode code, std::string reason, uint64_t frame = 0) {
  return std::unexpected<TransportError>(TransportError(code, std::move(reason), frame));
}

}  // namespace zelk::quic::wire
