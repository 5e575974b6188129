// One WireGuard session: the transport keys a handshake gave, the send counter and the
// receive side's replay window (2,048 messages behind the newest, as the protocol asks).
// Transport messages are sealed and opened in the caller's buffer.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <mutex>
#include <optional>

#include "kernel/transport/wireguard/noise.h"

namespace zelk::transport::wireguard {

inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);

class ReplayWindow {
 public:
  // True for a counter not seen before and not too old; records it.
  bool Accept(uint64_t counter);

 private:
  static constexpr size_t kSize = 2048;
  std::bitset<kSize> seen_;
  uint64_t newest_ = 0;
  bool any_ = false;
};

class Session {
 public:
  Session(SessionKeys keys, bool initiator, std::chrono::steady_clock::time_point now)
      : keys_(keys), initiator_(initiator), created_(now) {}

  const SessionKeys& Keys() const { return keys_; }
  bool Initiator() const { return initiator_; }
  std::chrono::steady_clock::time_point Created() const { return created_; }
  uint64_t Sent() const { return send_counter_.load(std::memory_order_relaxed); }

  // Room a sealed packet needs around it: the header in front, padding and tag behind.
  static constexpr size_t kHeadroom = kTransportHeaderSize;
  static constexpr size_t kTailroom = 15 + kTagSize;

  // `frame` holds kHeadroom free bytes, the packet's len bytes, and at least kTailroom more.
  // Writes the header, pads the packet to 16 bytes and seals it; returns the message's size,
  // or nothing once the session may send no more.
  std::optional<size_t> Seal(std::span<uint8_t> frame, size_t len);
  // Opens a transport message in place: the padded packet (empty for a keepalive), or nothing
  // when it does not authenticate, is a replay, or the session is too old.
  std::optional<std::span<uint8_t>> Open(std::span<uint8_t> message, std::chrono::steady_clock::time_point now);

 private:
  SessionKeys keys_;
  bool initiator_;
  std::chrono::steady_clock::time_point created_;
  std::atomic<uint64_t> send_counter_{0};
  std::mutex replay_mu_;
  ReplayWindow replay_;
};

}  // namespace zelk::transport::wireguard
