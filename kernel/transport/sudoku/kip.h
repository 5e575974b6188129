// KIP, the small message format the two ends exchange inside the record layer:
//   "kip" | type (1) | payload length (2, big-endian) | payload
// the two hellos of the handshake, and then the one message by which the client says what the
// connection carries. Also the keys both ends derive, and the process-wide replay guard.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/sudoku/obfs/sudoku/table.h"

namespace zelk::sudoku {

inline constexpr uint8_t KIPTypeClientHello = 1;
inline constexpr uint8_t KIPTypeServerHello = 2;
inline constexpr uint8_t KIPTypeOpenTCP = 16;
inline constexpr uint8_t KIPTypeStartMux = 17;
inline constexpr uint8_t KIPTypeStartUoT = 18;
inline constexpr uint8_t KIPTypeFiller = 20;
inline constexpr uint32_t kKIPFeatures = 0x17;
inline constexpr int64_t kHandshakeSkewSeconds = 60;
inline constexpr std::chrono::seconds kReplayWindow{60};

// "kip protocol error": the shared cause of every frame and hello codec failure.
Error ErrKIP();
bool IsKIPError(const Error& e);

struct KIPMessage {
  uint8_t Type = 0;
  std::vector<std::byte> Payload;
};

netio::Task<Result<void>> WriteKIPMessage(netio::Conn* w, uint8_t type, std::span<const std::byte> payload);
netio::Task<Result<KIPMessage>> ReadKIPMessage(netio::Conn* r);

using Nonce = std::array<uint8_t, 16>;
using PubKey = std::array<uint8_t, 32>;
using UserHash = std::array<uint8_t, 8>;

struct KIPClientHello {
  int64_t Timestamp = 0;  // Unix seconds
  UserHash UserHash{};
  Nonce Nonce{};
  PubKey ClientPub{};
  uint32_t Features = 0;
  uint32_t TableHint = 0;
  bool HasTableHint = false;
  std::vector<std::byte> EncodePayload() const;
};
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const std::byte> b);

struct KIPServerHello {
  Nonce Nonce{};
  PubKey ServerPub{};
  uint32_t SelectedFeats = 0;
  std::vector<std::byte> EncodePayload() const;
};
Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const std::byte> b);

UserHash kipUserHashFromKey(std::string_view key);
std::string UserHashHex(const UserHash& h);

// The probed table, or the candidate the hello's hint names.
Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed, const std::vector<TablePtr>& candidates,
                                         const KIPClientHello* hello);

Result<std::array<uint8_t, 32>> x25519SharedSecret(const std::array<uint8_t, 32>* priv,
                                                   std::span<const uint8_t> peerPub);

struct DirectionalBases {
  std::vector<std::byte> c2s, s2c;
};
DirectionalBases derivePSKDirectionalBases(std::string_view seed);
Result<DirectionalBases> deriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                       const Nonce& nonce);

// Refuses a hello nonce seen for the same user within the window. One per process.
class ReplayGuard {
 public:
  using Clock = std::chrono::system_clock;
  explicit ReplayGuard(std::chrono::seconds window = kReplayWindow, size_t capacity = 4096)
      : window_(window.count() <= 0 ? kReplayWindow : window), capacity_(capacity) {}
  bool allow(const std::string& user, const Nonce& nonce, Clock::time_point now);
  static ReplayGuard& Process();

 private:
  struct NonceHash {
    size_t operator()(const Nonce& n) const {
      uint64_t v;
      std::memcpy(&v, n.data(), 8);
      return size_t(v);
    }
  };
  struct NonceSet {
    std::mutex mu;
    std::unordered_map<Nonce, Clock::time_point, NonceHash> seen;
    Clock::time_point lastPrune{};
  };
  std::chrono::seconds window_;
  size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<NonceSet>> users_;
};

}  // namespace zelk::sudoku
