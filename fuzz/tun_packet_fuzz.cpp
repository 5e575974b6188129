// The TUN packet parser over arbitrary bytes. Checked: an accepted packet lies within the
// input, its offsets are ordered; rewriting an accepted TCP or UDP packet's addresses and
// ports, and answering an accepted echo request, give packets that parse again with the new
// values. The same bytes as a GSO device's packet with a partial checksum: once the field
// holds the pseudo-header sum, a partial rewrite and the completed checksum give a packet
// that parses with full checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "kernel/tun/packet.h"

namespace tun = zelk::tun;

namespace {

uint32_t SumIP(const tun::IP& ip) {
  uint32_t s = 0;
  auto b = ip.Bytes();
  for (size_t i = 0; i < b.size(); i += 2) s += static_cast<uint32_t>(b[i] << 8 | b[i + 1]);
  return s;
}

void PartialRoundTrip(std::vector<std::byte> b) {
  tun::Packet p;
  if (tun::Parse(b, p, true) != tun::Drop::None) return;
  if (p.proto != tun::kProtoTCP && p.proto != tun::kProtoUDP) return;
  const size_t field = p.proto == tun::kProtoTCP ? 16 : 6;
  const size_t len = p.bytes.size() - p.l4;
  const uint16_t pseudo = tun::Fold(SumIP(p.src) + SumIP(p.dst) + p.proto + static_cast<uint32_t>(len >> 16) +
                                    static_cast<uint32_t>(len & 0xffff));
  p.bytes[p.l4 + field] = std::byte(pseudo >> 8);
  p.bytes[p.l4 + field + 1] = std::byte(pseudo & 0xff);
  tun::IP src = p.dst, dst = p.src;
  src.b[src.v6 ? 14 : 2] ^= 0x21;
  tun::Rewrite(p, src, 4242, dst, 53, true);
  ZELK_FUZZ_CHECK(tun::CompleteChecksum(p.bytes, p.l4, field), "checksum offsets fit");
  tun::Packet q;
  ZELK_FUZZ_CHECK(tun::Parse(p.bytes, q) == tun::Drop::None, "completed packet parses");
  ZELK_FUZZ_CHECK(q.src == src && q.srcPort == 4242 && q.dstPort == 53, "completed packet's values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::byte> b(size);
  if (size) std::memcpy(b.data(), data, size);
  PartialRoundTrip(b);
  tun::Packet p;
  if (tun::Parse(b, p) != tun::Drop::None) return 0;
  ZELK_FUZZ_CHECK(p.bytes.size() <= size, "packet within the input");
  ZELK_FUZZ_CHECK(p.l4 <= p.payload && p.payload <= p.bytes.size(), "ordered offsets");
  if (p.proto == tun::kProtoTCP || p.proto == tun::kProtoUDP) {
    tun::IP src = p.dst, dst = p.src;
    src.b[src.v6 ? 15 : 3] ^= 1;
    const uint16_t sp = static_cast<uint16_t>(p.dstPort + 1), dp = static_cast<uint16_t>(p.srcPort ^ 0x5a5a);
    tun::Rewrite(p, src, sp, dst, dp);
    tun::Packet q;
    ZELK_FUZZ_CHECK(tun::Parse(p.bytes, q) == tun::Drop::None, "rewritten packet parses");
    ZELK_FUZZ_CHECK(q.src == src && q.dst == dst && q.srcPort == sp && q.dstPort == dp, "rewritten values");
  } else if ((p.icmpType == 8 && !p.V6()) || (p.icmpType == 128 && p.V6())) {
    const tun::IP src = p.src;
    tun::EchoReply(p);
    tun::Packet q;
    ZELK_FUZZ_CHECK(tun::Parse(p.bytes, q) == tun::Drop::None, "echo reply parses");
    ZELK_FUZZ_CHECK(q.dst == src, "reply goes back");
  }
  return 0;
}
