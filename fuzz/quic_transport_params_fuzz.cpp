// QUIC transport parameters over arbitrary bytes; the first byte's low bit picks the sender.
// Checked beyond "no crash": accepted parameters encode to bytes that decode again (from the
// same sender) to parameters that encode to the very same bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "kernel/transport/quic/wire/transport_params.h"

namespace wire = zelk::quic::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto from = data[0] & 1 ? wire::Sender::kServer : wire::Sender::kClient;
  auto params = wire::DecodeTransportParameters(wire::ByteView(data + 1, size - 1), from);
  if (!params) {
    ZELK_FUZZ_CHECK(params.error().code == static_cast<uint64_t>(wire::TransportErrorCode::kTransportParameterError),
                    "every refusal is TRANSPORT_PARAMETER_ERROR");
    return 0;
  }
  if (from == wire::Sender::kClient) {
    ZELK_FUZZ_CHECK(!params->original_destination_connection_id && !params->stateless_reset_token &&
                        !params->preferred_address && !params->retry_source_connection_id,
                    "a client never brings server-only parameters");
  }
  const wire::Bytes once = wire::EncodeTransportParameters(*params);
  auto again = wire::DecodeTransportParameters(once, from);
  ZELK_FUZZ_CHECK(again.has_value(), "encoded parameters decode");
  ZELK_FUZZ_CHECK(wire::EncodeTransportParameters(*again) == once, "encoding is a fixed point");
  return 0;
}
