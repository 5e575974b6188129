// The ClientHello a QUIC client's first datagram carries: its Initial packets opened with the
// keys anyone derives from the destination connection ID, and their CRYPTO frames joined from
// offset 0. Lets a server look at the hello before any connection is made for the client.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelk::shadowquic {

// The whole ClientHello handshake message (type, length, body); nothing when the datagram
// holds no Initial of a version we speak, cannot be opened, or the hello goes on in a later
// datagram.
std::optional<std::vector<uint8_t>> ClientHelloOfDatagram(std::span<const uint8_t> datagram);

}  // namespace zelk::shadowquic
