// QPACK field sections (RFC 9204 section 4.5) from a peer that may use the static table only.
// Checked beyond "no crash": a decoded section stays within the size limit the first byte
// sets; encoding the decoded fields and decoding them again gives the same fields.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "kernel/transport/quic/qpack/qpack.h"

namespace qpack = zelk::quic::qpack;
namespace wire = zelk::quic::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max_size = data[0] < 128 ? 64 * 1024 : 64 + data[0];
  auto fields = qpack::DecodeFieldSection(wire::ByteView(data + 1, size - 1), max_size);
  if (!fields) {
    ZELK_FUZZ_CHECK(fields.error().Message().starts_with("qpack: "), "refusals say qpack");
    return 0;
  }
  size_t total = 0;
  for (const auto& f : *fields) total += f.name.size() + f.value.size() + 32;
  ZELK_FUZZ_CHECK(total <= max_size, "the size limit holds");
  const wire::Bytes encoded = qpack::EncodeFieldSection(*fields);
  auto again = qpack::DecodeFieldSection(encoded, max_size);
  ZELK_FUZZ_CHECK(again.has_value(), "our own encoding decodes");
  ZELK_FUZZ_CHECK(*again == *fields, "fields survive a round trip");
  return 0;
}
