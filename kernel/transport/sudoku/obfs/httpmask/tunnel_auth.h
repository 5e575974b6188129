// The signed token that authorises a WebSocket tunnel upgrade: an issue time and a short HMAC
// over the mode, method, path and that time, keyed from the node's key seed. A token stays
// valid for any number of upgrades within the clock window; replays of the Sudoku handshake
// inside are the replay guard's business.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::sudoku::httpmask {

class TunnelAuth {
 public:
  // None when the key text is blank: the client sends no token and the server accepts all.
  // A skew of zero or less is 60 s.
  static std::optional<TunnelAuth> New(std::string_view key, std::chrono::seconds skew);

  std::string Token(std::string_view mode, std::string_view method, std::string_view path,
                    std::chrono::system_clock::time_point now) const;
  std::array<uint8_t, 16> Sign(std::string_view mode, std::string_view method, std::string_view path,
                               int64_t issued) const;
  bool Verify(std::string_view value, std::string_view mode, std::string_view method, std::string_view path,
              std::chrono::system_clock::time_point now) const;

 private:
  std::array<uint8_t, 32> key_{};
  int64_t skew_ = 60;
};

// Accepts anything without an authority.
bool VerifyTunnelToken(const std::optional<TunnelAuth>& auth, std::string_view value, std::string_view mode,
                       std::string_view method, std::string_view path, std::chrono::system_clock::time_point now);

}  // namespace zelk::sudoku::httpmask
