// A STUN server's reply as the realm reads it, over arbitrary bytes: the demultiplexer's
// quick test and the Binding response reader. Checked: nothing passes the reader that fails
// the quick test (QUIC datagrams must never be taken for STUN); a mapped address is an IP
// address of the UDP network; the reply parses the same from a copy with its transaction ID
// changed, but for that ID.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "kernel/transport/hysteria2/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::hysteria2::stun;
  const std::span<const uint8_t> in(data, size);
  const bool looks = LooksLikeStun(in);
  auto r = ParseBindingResponse(in);
  if (!r) return 0;
  ZELK_FUZZ_CHECK(looks, "only what looks like STUN is read as a response");
  ZELK_FUZZ_CHECK((in[0] & 0xC0) == 0, "a response never has QUIC's fixed bit");
  ZELK_FUZZ_CHECK(r->mapped.ip.has_value() && r->mapped.network == "udp", "the mapped address is a UDP IP address");
  std::vector<uint8_t> other(in.begin(), in.end());
  other[8] ^= 0xFF;
  auto again = ParseBindingResponse(other);
  ZELK_FUZZ_CHECK(again.has_value(), "the transaction ID does not decide whether a response parses");
  ZELK_FUZZ_CHECK(again->id[0] == (r->id[0] ^ 0xFF) && again->mapped.port == r->mapped.port, "the ID is read as it is");
  return 0;
}
