// The two RFC 6455 computations that the WebSocket transport and the control interface
// share: payload masking and the handshake's accept value.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelk::net {

// Masks (or unmasks) data in place: byte i is XORed with byte i mod 4 of key, the key's bytes
// taken little-endian (so the frame header carries the key in that order). Returns the key
// to continue with at the next byte (rotated right by 8 bits per byte past the last whole
// 4-byte group).
uint32_t MaskWebSocket(uint32_t key, std::span<std::byte> data);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")), with the key taken as exactly
// 24 bytes (a valid key's length; longer keys are cut, shorter ones padded with zero bytes).
std::string GetWebSocketSecAccept(std::string_view client_key);

}  // namespace zelk::net
