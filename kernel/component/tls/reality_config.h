// What a REALITY client needs to know of its server, built from the outbound's reality-opts.
#pragma once

#include <array>
#include <cstdint>

namespace zelk::tlsclient {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};     // left-aligned, zero-filled
  bool SupportX25519MLKEM768 = false;
};

}  // namespace zelk::tlsclient
