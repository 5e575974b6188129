// The KCP segment reader over one packet as a peer sends it, and the engine and the FEC
// decoder that take such packets. Byte 0 picks how the rest is read: bit 0 as FEC shards
// (each cut at the next 64 bytes) rather than one packet of segments.
// Checked: every segment the reader yields encodes back to the very bytes it came from, its
// payload lies inside the packet, and the reader stops at the end or at the first bad
// segment; the engine takes any packet without fault and never counts more readable bytes
// than the packets carried.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "kernel/transport/kcp/fec.h"
#include "kernel/transport/kcp/kcp.h"
#include "kernel/transport/kcp/segment.h"

namespace zelk::kcp {
namespace {

void Segments(std::span<const std::byte> packet) {
  SegmentReader reader(packet);
  Segment s;
  size_t at = 0;
  uint64_t pushed = 0;
  for (;;) {
    auto more = reader.Next(s);
    if (!more || !*more) break;
    ZELK_FUZZ_CHECK(at + kOverhead + s.payload.size() <= packet.size(), "segment inside the packet");
    ZELK_FUZZ_CHECK(s.payload.data() == packet.data() + at + kOverhead, "payload follows its header");
    std::byte again[kOverhead];
    EncodeHeader(s.header, again);
    ZELK_FUZZ_CHECK(std::equal(again, again + kOverhead, packet.data() + at), "header round trip");
    if (s.header.cmd == kPush) pushed += s.payload.size();
    at += kOverhead + s.payload.size();
  }

  uint32_t conv = packet.size() >= 4 ? LoadLe32(packet.data()) : 0;
  Kcp k(conv, [](buf::Buffer) {});
  (void)k.Input(packet, true, true);
  ZELK_FUZZ_CHECK(k.Readable() <= pushed, "no more readable than pushed");
  std::vector<std::byte> out(4096);
  size_t n = k.Recv(out);
  ZELK_FUZZ_CHECK(n <= pushed, "no more read than pushed");
  k.Flush(false);
}

void Shards(std::span<const std::byte> rest) {
  FecDecoder dec(*ReedSolomon::New(3, 2));
  while (!rest.empty()) {
    size_t n = std::min<size_t>(64, rest.size());
    for (const auto& r : dec.Decode(rest.first(n))) ZELK_FUZZ_CHECK(r.size() <= 64, "rebuilt no longer than shards");
    rest = rest.subspan(n);
  }
}

}  // namespace
}  // namespace zelk::kcp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto rest = std::as_bytes(std::span(data, size)).subspan(1);
  if (data[0] & 1)
    zelk::kcp::Shards(rest);
  else
    zelk::kcp::Segments(rest);
  return 0;
}
