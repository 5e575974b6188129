/*
 * Numbers, pads and seals outgoing transport messages, and authenticates incoming ones before
 * their counters are checked against a sliding bitmap. Senders draw distinct counters from an
 * atomic without a lock; receivers hold the mutex only for the bitmap check.
 */
#include "kernel/transport/wireguard/session.h"

#include <cstring>

namespace zelk::transport::wireguard {

bool ReplayWindow::Accept(uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  if (!any_ || counter > newest_) {
    const uint64_t shift = any_ ? counter - newest_ : kSize;
    if (shift >= kSize) {
      seen_.reset();
    } else {
      // Bit i stands for counter newest_ - i: moving from 5 to 8 shifts by 3 and leaves counter 5
      // at bit 3.
      seen_ <<= static_cast<size_t>(shift);
    }
    seen_.set(0);
    newest_ = counter;
    any_ = true;
    return true;
  }
  const uint64_t age = newest_ - counter;
  if (age >= kSize || seen_.test(static_cast<size_t>(age))) return false;
  seen_.set(static_cast<size_t>(age));
  return true;
}

std::optional<size_t> Session::Seal(std::span<uint8_t> frame, size_t len) {
  // Taken before the checks, so a refused frame still uses up a counter; the receiver accepts such
  // gaps.
  const uint64_t counter = send_counter_.fetch_add(1, std::memory_order_relaxed);
  if (counter >= kRejectAfterMessages) return std::nullopt;
  const size_t padded = (len + 15) / 16 * 16;
  if (kHeadroom + padded + kTagSize > frame.size()) return std::nullopt;
  std::memset(frame.data() + kHeadroom + len, 0, padded - len);
  WriteLE32(frame, 0, kTypeTransport);
  WriteLE32(frame, 4, keys_.remoteIndex);
  for (int i = 0; i < 8; ++i) frame[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(counter >> (8 * i));
  SealInPlace(keys_.send, counter, frame.data() + kHeadroom, padded);
  return kHeadroom + padded + kTagSize;
}

std::optional<std::span<uint8_t>> Session::Open(std::span<uint8_t> m, std::chrono::steady_clock::time_point now) {
  if (m.size() < kMinTransportSize || now - created_ >= kRejectAfterTime) return std::nullopt;
  uint64_t counter = 0;
  for (int i = 0; i < 8; ++i) counter |= static_cast<uint64_t>(m[8 + static_cast<size_t>(i)]) << (8 * i);
  if (counter >= kRejectAfterMessages) return std::nullopt;
  // Authentication comes before the window, or a forged high counter would push genuine messages
  // out as too old.
  if (!OpenInPlace(keys_.receive, counter, m.data() + kTransportHeaderSize, m.size() - kTransportHeaderSize))
    return std::nullopt;
  {
    std::lock_guard l(replay_mu_);
    if (!replay_.Accept(counter)) return std::nullopt;
  }
  return m.subspan(kTransportHeaderSize, m.size() - kTransportHeaderSize - kTagSize);
}

}  // namespace zelk::transport::wireguard
