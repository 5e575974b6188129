// The few DHCPv4 messages a client that only wants the network's DNS servers needs: encoding a
// DISCOVER and reading the type, transaction id and options of a server's reply.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::dhcp {

namespace option {
inline constexpr uint8_t kSubnetMask = 1;
inline constexpr uint8_t kRouter = 3;
inline constexpr uint8_t kDomainNameServer = 6;
inline constexpr uint8_t kDomainName = 15;
inline constexpr uint8_t kMessageType = 53;
inline constexpr uint8_t kParameterRequestList = 55;
}  // namespace option

namespace msgtype {
inline constexpr uint8_t kDiscover = 1;
inline constexpr uint8_t kOffer = 2;
inline constexpr uint8_t kAck = 5;
inline constexpr uint8_t kNak = 6;
}  // namespace msgtype

// A DISCOVER with the broadcast flag asking for the given options; the hardware address is
// that of an Ethernet-like interface (at most 16 bytes).
Result<std::vector<std::byte>> EncodeDiscover(uint32_t xid, std::span<const uint8_t> hardwareAddr,
                                              std::span<const uint8_t> requested);

struct Reply {
  uint8_t op = 0;
  uint32_t xid = 0;
  std::optional<uint8_t> messageType;
  std::map<uint8_t, std::vector<uint8_t>> options;  // a repeated option is concatenated
};
// Nothing when the datagram is no well-formed DHCPv4 message.
std::optional<Reply> DecodeReply(std::span<const std::byte> datagram);

// Option 6 as IPv4 addresses, in order; a trailing remainder shorter than 4 bytes is ignored.
std::vector<netio::IPAddr> DNSServers(const Reply& reply);

}  // namespace zelk::dhcp
