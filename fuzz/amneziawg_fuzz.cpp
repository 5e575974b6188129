// AmneziaWG's settings and received messages over arbitrary bytes: the input's first line is
// a special packet in the tag syntax (and the two before a dash a message type range), the
// rest a datagram from the peer. Checked: a packet that parses renders exactly its size, a
// range that parses holds its picks, and a message taken as WireGuard's lies inside the
// datagram with a size its kind allows.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "kernel/transport/wireguard/amnezia.h"
#include "kernel/transport/wireguard/crypto.h"
#include "kernel/transport/wireguard/noise.h"

namespace wg = zelk::transport::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t nl = all.find('\n');
  const std::string_view tags = all.substr(0, nl);
  if (auto p = wg::SpecialPacket::Parse(tags)) {
    const auto bytes = p->Render(7, 1700000000, wg::RandomBytes);
    ZELK_FUZZ_CHECK(bytes.size() == p->Size(), "a special packet renders its size");
    ZELK_FUZZ_CHECK(bytes.size() <= wg::SpecialPacket::kMaxSize, "a special packet fits a datagram");
  }
  if (auto r = wg::ParseTypeRange(tags.substr(0, 24), 4)) {
    ZELK_FUZZ_CHECK(r->lo <= r->hi, "a range is ordered");
    ZELK_FUZZ_CHECK(r->Contains(r->Pick(size * 2654435761u)), "a pick lies in its range");
  }
  if (nl == std::string_view::npos) return 0;
  std::vector<uint8_t> m(data + nl + 1, data + size);
  static const wg::Obfuscation o{
      .s1 = 3, .s3 = 17, .s4 = 9, .h1 = {10, 19}, .h2 = {20, 20}, .h3 = {30, 39}, .h4 = {40, 0xffffffff}};
  std::span<uint8_t> w(m);
  const uint32_t type = wg::Deobfuscate(o, w);
  if (type == 0) return 0;
  ZELK_FUZZ_CHECK(w.data() >= m.data() && w.data() + w.size() == m.data() + m.size(), "the message ends the datagram");
  ZELK_FUZZ_CHECK(w.size() + o.Prefix(type) == m.size(), "only the prefix is cut");
  ZELK_FUZZ_CHECK(o.Range(type).Contains(wg::ReadLE32(w, 0)), "the type is the kind's");
  if (type == wg::kTypeTransport)
    ZELK_FUZZ_CHECK(w.size() >= wg::kMinTransportSize, "a transport message holds its header and tag");
  return 0;
}
