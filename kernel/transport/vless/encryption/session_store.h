// The server's sessions behind the tickets it issued: filed by the minute in which they fall
// due, swept in issue order, and each holding the chain secrets of the 0-RTT connections it
// already accepted, so that a replayed 0-RTT hello is refused. Shared by all handshakes of
// one server and by its sweeper; every method takes the store's lock itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <span>
#include <unordered_map>

namespace zelk::vless::encryption {

using Ticket = std::array<std::byte, 16>;

class ServerSession {
 public:
  explicit ServerSession(std::span<const std::byte, 64> pfs);
  const std::array<std::byte, 64>& PfsKey() const { return pfs_; }
  // Adds the chain secret of a 0-RTT connection; false when it was there already (a replay).
  bool AddNfsKey(std::span<const std::byte, 32> key);

 private:
  std::array<std::byte, 64> pfs_;
  std::mutex mu_;
  std::set<std::array<std::byte, 32>> nfs_keys_;
};

class SessionStore {
 public:
  SessionStore();
  // The sweep minute of a ticket issued at `issue_unix` under the lifetime bounds.
  static int64_t DueMinute(int64_t issue_unix, int64_t seconds_from, int64_t seconds_to);

  void Add(const Ticket& ticket, int64_t due_minute, std::shared_ptr<ServerSession> session);
  std::shared_ptr<ServerSession> Find(std::span<const std::byte, 16> ticket) const;
  // One sweep at the Unix time `now_unix`: removes the ticket due in this minute and every
  // older one. False once the store is closed (the sweeper then ends).
  bool Sweep(int64_t now_unix);
  void Close();
  bool Closed() const;
  size_t Size() const;

 private:
  struct TicketHash {
    size_t operator()(const Ticket& t) const;
  };
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  std::map<int64_t, Ticket> lasts_;
  std::deque<Ticket> tickets_;
  std::unordered_map<Ticket, std::shared_ptr<ServerSession>, TicketHash> sessions_;
};

}  // namespace zelk::vless::encryption
