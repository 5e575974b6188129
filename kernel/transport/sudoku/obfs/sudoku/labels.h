// The fixed constants of this kernel's Sudoku protocol that both peers must share and that the
// protocol itself leaves to each deployment: every label mixed into a derivation and the
// stand-in for a zero generator seed. They live here alone, so that changing one is one edit;
// a peer pairs with this kernel only when it uses the same values (see ../../README.md).
#pragma once

#include <cstdint>
#include <string_view>

namespace zelk::sudoku {

// Hashed in front of the key and the modes into a table's fingerprint (17 bytes).
inline constexpr std::string_view kTableHintLabel = "zelk-sudoku-table";
// Mixed into every epoch key of the record layer (14 bytes).
inline constexpr std::string_view kEpochKeyLabel = "zelk-rec-epoch";
// HKDF info of the pre-shared directional keys (14 bytes each).
inline constexpr std::string_view kPSKClientToServerLabel = "zelk-psk-c2s-1";
inline constexpr std::string_view kPSKServerToClientLabel = "zelk-psk-s2c-1";
// HKDF info of the session directional keys (18 bytes each).
inline constexpr std::string_view kSessionClientToServerLabel = "zelk-session-c2s-1";
inline constexpr std::string_view kSessionServerToClientLabel = "zelk-session-s2c-1";
// Hashed with the key into the WebSocket tunnel token (24 bytes, ends with ':').
inline constexpr std::string_view kTunnelTokenLabel = "zelk-sudoku-ws-token-v1:";

// A per-connection generator whose random seed came out zero starts from this instead.
inline constexpr uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ULL;

}  // namespace zelk::sudoku

namespace zelk::sudoku {
static_assert(kTableHintLabel.size() == 17 && kEpochKeyLabel.size() == 14);
static_assert(kPSKClientToServerLabel.size() == 14 && kPSKServerToClientLabel.size() == 14);
static_assert(kSessionClientToServerLabel.size() == 18 && kSessionServerToClientLabel.size() == 18);
static_assert(kTunnelTokenLabel.size() == 24 && kTunnelTokenLabel.back() == ':');
}  // namespace zelk::sudoku
