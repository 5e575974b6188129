// The server's memory of the handshake nonces it accepted. A repeat within the window (three
// time slots, as long as a static key is accepted) is a replay and is dropped without an
// answer; older nonces are forgotten. Safe for concurrent use.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <set>

#include "kernel/transport/mieru/cipher.h"

namespace zelk::mieru {

class ReplayWindow {
 public:
  explicit ReplayWindow(std::chrono::seconds window = std::chrono::seconds(3 * 120)) : window_(window) {}
  // True the first time the nonce is seen within the window (and remembers it).
  bool Accept(const Nonce& nonce, std::chrono::system_clock::time_point now);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::chrono::seconds window_;
  std::set<Nonce> seen_;
  std::deque<std::pair<std::chrono::system_clock::time_point, Nonce>> order_;
};

}  // namespace zelk::mieru
