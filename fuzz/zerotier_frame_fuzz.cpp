// What another member of a ZeroTier network sends the IP link. Byte 0 picks the EtherType
// (low two bits: IPv4, ARP, IPv6, or the next two bytes) and whether the rest is a frame for
// the link or a packet of the stack to send (bit 2). A frame gives the stack its payload
// unchanged or nothing, and only for IPv4 and IPv6; every frame the link sends is at most the
// network's MTU, from its own MAC, and an ARP message is exactly one.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/check.h"
#include "kernel/adapter/outbound/zerotiernode/ip_link.h"

namespace zelk::outbound::zerotier {
namespace {

constexpr uint64_t kNet = 0x8056c2e21c000001;
constexpr uint32_t kMTU = 1400;

class Sink final : public FrameSender {
 public:
  NodeAddress Address() const override { return 0x1122334455; }
  Result<void> SendFrame(uint64_t networkID, MAC src, MAC, uint16_t type, std::span<const std::byte> p) override {
    ZELK_FUZZ_CHECK(networkID == kNet, "frames stay on the network");
    ZELK_FUZZ_CHECK(src == MACFor(kNet, Address()), "frames leave from the link's MAC");
    ZELK_FUZZ_CHECK(p.size() <= kMTU, "frames fit the MTU");
    if (type == 0x0806) ZELK_FUZZ_CHECK(p.size() == 28, "one ARP message");
    return {};
  }
};

NetworkConfig Config() {
  using boost::asio::ip::make_address;
  NetworkConfig c;
  c.networkID = kNet;
  c.mtu = kMTU;
  c.addresses = {{make_address("10.147.17.2"), 24}, {make_address("fd00:1::2"), 64}};
  c.routes = {{{make_address("10.147.17.0"), 24}, std::nullopt, 0, 0},
              {{make_address("fd00:1::"), 64}, std::nullopt, 0, 0},
              {{make_address("0.0.0.0"), 0}, make_address("10.147.17.1"), 0, 0}};
  return c;
}

}  // namespace
}  // namespace zelk::outbound::zerotier

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::outbound::zerotier;
  if (size < 3) return 0;
  static auto sink = std::make_shared<Sink>();
  IPLink link(kNet, sink);
  (void)link.Apply(Config());
  const uint8_t pick = data[0];
  uint16_t type = (pick & 3) == 0   ? 0x0800
                  : (pick & 3) == 1 ? 0x0806
                  : (pick & 3) == 2 ? 0x86dd
                                    : uint16_t(data[1] << 8 | data[2]);
  std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data) + 3, size - 3);
  if (pick & 4) {
    (void)link.WritePacket(rest);
    // An answer to the question the packet raised, from the input's first bytes as its MAC.
    (void)link.HandleFrame(Frame{kNet, 0x02aabbccddee, 0, type, zelk::buf::Buffer::Copy(rest)});
    return 0;
  }
  auto r =
      link.HandleFrame(Frame{kNet, 0x02aabbccddee, MACFor(kNet, sink->Address()), type, zelk::buf::Buffer::Copy(rest)});
  if (r && *r) {
    ZELK_FUZZ_CHECK(type == 0x0800 || type == 0x86dd, "only IP reaches the stack");
    const auto got = std::as_const(**r).Bytes();
    ZELK_FUZZ_CHECK(got.size() == rest.size() && std::equal(got.begin(), got.end(), rest.begin()),
                    "the payload unchanged");
  }
  return 0;
}
