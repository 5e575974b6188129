// The one STUN exchange the realm needs (RFC 5389 section 6): a Binding request without
// attributes, and the reflexive address of its success response, read from
// XOR-MAPPED-ADDRESS or, from servers of the older RFC 3489, MAPPED-ADDRESS.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::hysteria2::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

using TransactionID = std::array<uint8_t, 12>;

TransactionID NewTransactionID();
// A Binding request: 20 bytes.
std::vector<uint8_t> EncodeBindingRequest(const TransactionID& id);

// A quick test for the demultiplexer: the first two bits zero, the cookie in place and a
// length that matches the datagram. QUIC packets never pass it (their second bit is set).
bool LooksLikeStun(std::span<const uint8_t> datagram);

struct BindingResponse {
  TransactionID id;
  netio::Addr mapped;  // "udp" with an IP
};

// A Binding success response, or the reason it is not one: not a STUN message, a Binding
// error response ("stun: binding error %d"), a malformed attribute, no mapped address.
Result<BindingResponse> ParseBindingResponse(std::span<const uint8_t> datagram);

}  // namespace zelk::hysteria2::stun
