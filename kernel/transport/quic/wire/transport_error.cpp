/*
 * Turns transport error codes into names for logs and builds the general Error from a
 * TransportError.
 */
#include "kernel/transport/quic/wire/transport_error.h"

#include <fmt/format.h>

namespace zelk::quic::wire {

std::string TransportErrorName(uint64_t code) {
  // Indexed by the code itself, so the order must follow TransportErrorCode without gaps from 0x00
  // to 0x10.
  static constexpr std::string_view kNames[] = {
      "NO_ERROR",
      "INTERNAL_ERROR",
      "CONNECTION_REFUSED",
      "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR",
      "STREAM_STATE_ERROR",
      "FINAL_SIZE_ERROR",
      "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR",
      "CONNECTION_ID_LIMIT_ERROR",
      "PROTOCOL_VIOLATION",
      "INVALID_TOKEN",
      "APPLICATION_ERROR",
      "CRYPTO_BUFFER_EXCEEDED",
      "KEY_UPDATE_ERROR",
      "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH",
  };
  if (code < std::size(kNames)) return std::string(kNames[code]);
  // TLS alerts share one name; the printed code keeps the alert in its low byte.
  if (code >= 0x100 && code <= 0x1ff) return fmt::format("CRYPTO_ERROR ({:#x})", code);
  return fmt::format("unknown error ({:#x})", code);
}

// The frame type is not part of the text.
Error TransportError::ToError() const { return Error(fmt::format("quic: {}: {}", TransportErrorName(code), reason)); }

}  // namespace zelk::quic::wire
