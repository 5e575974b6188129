// The token of Authenticate: 32 bytes of the TLS exporter of the connection's handshake,
// labelled with the user's raw UUID and keyed by the password, so that both ends compute it
// and it is worth nothing on another connection.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "kernel/common/errors/error.h"
#include "kernel/transport/quic/connection.h"

namespace zelk::tuic::v5 {

// The exporter's error when the handshake has not completed.
Result<std::array<std::byte, 32>> GenToken(const quic::Connection& conn, std::span<const std::byte, 16> uuid,
                                           std::string_view password);

}  // namespace zelk::tuic::v5
