// The kernel's DNS service as the facade offers it: the service slot and the relays of raw
// DNS traffic live with the relay package; the facade names them for its callers.
#pragma once

#include <cstdint>

#include "kernel/dns/relay/relay.h"

namespace zelk::resolver {

using Service = dns::relay::Service;
using ServicePtr = dns::relay::ServicePtr;
using dns::relay::RelayDnsConn;
using dns::relay::ServeMsg;

// The installed service (the relay's slot); nullptr while the kernel's DNS is off.
inline ServicePtr ServiceHook() { return dns::relay::CurrentService(); }
inline void SetServiceHook(ServicePtr s) { dns::relay::SetService(std::move(s)); }

// Replies to packets are limited to this many bytes.
inline constexpr size_t kMaxPacketReply = 2048;

// One query answered for a packet inbound, limited to 2,048 bytes; the caller bounds ctx.
inline netio::Task<Result<dns::relay::Answer>> RelayDnsPacket(Context ctx,
                                                               std::span<const std::byte> query,
                                                               std::span<std::byte> answer) {
  return dns::relay::relayDnsPacket(std::move(ctx), query, answer, kMaxPacketReply);
}

// The UDP payload size a query announces: its EDNS0 size, else 512.
inline uint16_t RequestUDPSize(const dns::message::Msg& query) {
  if (query.edns) return query.edns->udp_size;
  return static_cast<uint16_t>(dns::message::kMinMsgSize);
}

}  // namespace zelk::resolver
