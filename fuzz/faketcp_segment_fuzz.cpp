// What a hostile peer (or anyone on the host's network) puts in front of the fake-TCP raw
// socket: byte 0 picks how the rest is read (bit 0: as an IPv4 socket delivers it, with the
// IP header; else as IPv6, without), then the rest is cut into captured packets at the
// lengths its next bytes give. Checked: a decoded segment's payload lies inside its packet;
// its header re-encodes to a segment that decodes to the same fields with a valid checksum
// (and an invalid one once a byte changes); the flow numbers move only as the flags allow.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/check.h"
#include "kernel/transport/hysteria/faketcp/flow.h"
#include "kernel/transport/hysteria/faketcp/segment.h"

namespace zelk::hysteria::faketcp {
namespace {

void One(std::span<const uint8_t> packet, bool v4, FlowNumbers& flow) {
  auto s = DecodeCaptured(packet, v4);
  if (!s) return;
  ZELK_FUZZ_CHECK(
      s->payload.data() >= packet.data() && s->payload.data() + s->payload.size() <= packet.data() + packet.size(),
      "the payload lies inside the packet");
  const auto src = boost::asio::ip::make_address(v4 ? "192.0.2.1" : "2001:db8::1");
  const auto dst = boost::asio::ip::make_address(v4 ? "192.0.2.2" : "2001:db8::2");
  const auto h = EncodeHeader(*s, src, dst, s->payload);
  std::vector<uint8_t> seg(h.begin(), h.end());
  seg.insert(seg.end(), s->payload.begin(), s->payload.end());
  ZELK_FUZZ_CHECK(ChecksumValid(seg, src, dst), "our own segment has a valid checksum");
  auto back = DecodeCaptured(seg, false);
  ZELK_FUZZ_CHECK(back && back->src_port == s->src_port && back->dst_port == s->dst_port && back->seq == s->seq &&
                      back->ack == s->ack && back->flags == s->flags && back->window == s->window &&
                      back->payload.size() == s->payload.size(),
                  "the header encodes back to its fields");
  seg[seg.size() / 2] ^= 0x01;
  ZELK_FUZZ_CHECK(!ChecksumValid(seg, src, dst), "one changed bit breaks the checksum");

  const FlowNumbers before = flow;
  const bool push = Track(flow, *s);
  ZELK_FUZZ_CHECK(push == ((s->flags & kPsh) != 0), "only pushes are handed on");
  ZELK_FUZZ_CHECK(flow.seq == ((s->flags & kAck) ? s->ack : before.seq),
                  "our sequence follows the peer's acknowledgment");
  uint32_t ack = (s->flags & kSyn) ? s->seq + 1 : before.ack;
  if (push && s->seq == ack) ack = s->seq + static_cast<uint32_t>(s->payload.size());
  ZELK_FUZZ_CHECK(flow.ack == ack, "our acknowledgment moves with the SYN and in-order pushes only");
}

}  // namespace
}  // namespace zelk::hysteria::faketcp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool v4 = data[0] & 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  zelk::hysteria::faketcp::FlowNumbers flow;
  // Two length bytes, then that many bytes of packet; the last packet takes what is left.
  while (!rest.empty()) {
    size_t n = rest.size();
    if (rest.size() > 2) {
      const size_t want = size_t(rest[0]) << 8 | rest[1];
      rest = rest.subspan(2);
      n = std::min(want, rest.size());
    }
    // Each packet in a buffer of its own size, so that a read past it is seen.
    std::vector<uint8_t> packet(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    zelk::hysteria::faketcp::One(packet, v4, flow);
    rest = rest.subspan(n);
  }
  return 0;
}
