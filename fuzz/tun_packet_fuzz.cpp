// The TUN packet parser over arbitrary bytes. Checked: an accepted packet lies within the
// input, its offsets are ordered; rewriting an accepted TCP or UDP packet's addresses and
// ports, and answering an accepted echo request, give packets that parse again with the new
// values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/check.h"
#include "kernel/tun/packet.h"

namespace tun = zelk::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::byte> b(size);
  if (size) std::memcpy(b.data(), data, size);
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
    ZELK_FUZZ_CHECK(q.src == src && q.dst == dst && q.srcPort == sp && q.dstPort == dp,
                    "rewritten values");
  } else if ((p.icmpType == 8 && !p.V6()) || (p.icmpType == 128 && p.V6())) {
    const tun::IP src = p.src;
    tun::EchoReply(p);
    tun::Packet q;
    ZELK_FUZZ_CHECK(tun::Parse(p.bytes, q) == tun::Drop::None, "echo reply parses");
    ZELK_FUZZ_CHECK(q.dst == src, "reply goes back");
  }
  return 0;
}
