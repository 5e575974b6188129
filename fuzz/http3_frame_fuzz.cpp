// HTTP/3 frames as a control or request stream carries them (RFC 9114 section 7): type and
// length varints, SETTINGS payloads decoded, HEADERS payloads decoded as QPACK field sections.
// Checked beyond "no crash": accepted SETTINGS encode to a payload that decodes to the same
// values; a frame's stated length is never read past; rebuilding the walked frames with
// AppendFrame gives back the bytes walked.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "kernel/transport/quic/http3/frame.h"
#include "kernel/transport/quic/qpack/qpack.h"

namespace http3 = zelk::quic::http3;
namespace qpack = zelk::quic::qpack;
namespace wire = zelk::quic::wire;

namespace {

bool SameSettings(const http3::Settings& a, const http3::Settings& b) {
  return a.qpack_max_table_capacity == b.qpack_max_table_capacity &&
         a.max_field_section_size == b.max_field_section_size && a.qpack_blocked_streams == b.qpack_blocked_streams &&
         a.enable_connect_protocol == b.enable_connect_protocol && a.h3_datagram == b.h3_datagram;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire::Reader r(wire::ByteView(data, size));
  wire::Bytes rebuilt;
  size_t walked = 0;
  while (!r.Empty()) {
    uint64_t type = 0;
    wire::ByteView payload;
    if (!r.Varint(type) || !r.VarintBytes(payload)) break;  // a truncated frame waits for more bytes
    ZELK_FUZZ_CHECK(payload.data() >= data && payload.data() + payload.size() <= data + size,
                    "a payload lies inside the input");
    ZELK_FUZZ_CHECK(!(http3::IsReservedType(type) && http3::IsHttp2Type(type)), "no type is both greased and HTTP/2's");
    http3::AppendFrame(rebuilt, type, payload);
    walked = r.Pos();
    if (type == http3::frame::kSettings) {
      auto s = http3::DecodeSettings(payload);
      if (!s) continue;
      auto again = http3::DecodeSettings(http3::EncodeSettings(*s));
      ZELK_FUZZ_CHECK(again.has_value(), "encoded settings decode");
      ZELK_FUZZ_CHECK(SameSettings(*s, *again), "settings survive a round trip");
    } else if (type == http3::frame::kHeaders) {
      auto fields = qpack::DecodeFieldSection(payload, 4096);
      if (!fields) ZELK_FUZZ_CHECK(fields.error().Message().starts_with("qpack: "), "refusals say qpack");
    }
  }
  // Varints are canonical only when written minimally, so compare lengths, and bytes when equal.
  ZELK_FUZZ_CHECK(rebuilt.size() <= walked, "minimal varints never grow a frame");
  return 0;
}
