// The DHCPv4 reply decoder over arbitrary datagrams. Checked: the DNS servers of a decoded
// reply are the whole 4-byte groups of option 6, in order; the message type is known exactly
// when option 53 holds one byte; and a DISCOVER built from the input's first bytes decodes
// back to its transaction id and type.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "kernel/component/dhcp/message.h"

namespace dhcp = zelk::dhcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> wire(reinterpret_cast<const std::byte*>(data), size);
  if (auto reply = dhcp::DecodeReply(wire)) {
    auto servers = dhcp::DNSServers(*reply);
    auto it = reply->options.find(dhcp::option::kDomainNameServer);
    const size_t groups = it == reply->options.end() ? 0 : it->second.size() / 4;
    ZELK_FUZZ_CHECK(servers.size() == groups, "every whole group of option 6 is a server");
    for (size_t i = 0; i < servers.size(); ++i) {
      ZELK_FUZZ_CHECK(servers[i].is_v4(), "servers are IPv4");
      const auto bytes = servers[i].to_v4().to_bytes();
      ZELK_FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), it->second.begin() + static_cast<long>(4 * i)),
                      "servers keep the option's order");
    }
    auto type = reply->options.find(dhcp::option::kMessageType);
    const bool oneByte = type != reply->options.end() && type->second.size() == 1;
    ZELK_FUZZ_CHECK(reply->messageType.has_value() == oneByte, "the type is option 53's one byte");
  }
  if (size >= 5) {
    const uint32_t xid = uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
    const size_t hwLen = 1 + data[4] % 16;
    const uint8_t hw[16] = {data[4], 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    std::span<const uint8_t> requested(data + 5, std::min<size_t>(size - 5, 255));
    auto discover = dhcp::EncodeDiscover(xid, std::span(hw, hwLen), requested);
    ZELK_FUZZ_CHECK(discover.has_value(), "a DISCOVER with a short hardware address encodes");
    auto back = dhcp::DecodeReply(*discover);
    ZELK_FUZZ_CHECK(back && back->xid == xid && back->op == 1, "a DISCOVER decodes to its id");
    ZELK_FUZZ_CHECK(back->messageType == dhcp::msgtype::kDiscover, "a DISCOVER keeps its type");
  }
  return 0;
}
