// Stateless reset (RFC 9000 section 10.3): the token an endpoint gives with each of its
// connection IDs, derived from a key rather than stored, so that a server that lost a
// connection's state (a restart with the same key) can still end it; and the packet that
// carries the token.
#pragma once

#include <array>
#include <cstdint>

#include "kernel/transport/quic/wire/header.h"

namespace zelk::quic {

using ResetToken = std::array<uint8_t, 16>;

// Bytes of a stateless reset key.
inline constexpr size_t kResetKeySize = 32;

// HMAC-SHA-256 of the connection ID under the key, cut to 16 bytes.
ResetToken StatelessResetToken(wire::ByteView key, const wire::ConnectionId& id);

// A stateless reset answering a datagram of `trigger_size` bytes: smaller than it, so two
// endpoints cannot reset each other forever (section 10.3.3); empty when the trigger is too
// small to answer (a reset needs 21 bytes).
wire::Bytes StatelessResetPacket(const ResetToken& token, size_t trigger_size);

// Whether the datagram ends in the token (compared in constant time).
bool EndsInResetToken(wire::ByteView datagram, const ResetToken& token);

}  // namespace zelk::quic
