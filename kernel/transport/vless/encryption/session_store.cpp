/*
 * Keeps issued tickets in three views under one lock: a map for lookup, a queue in issue order and
 * the last ticket filed for each due minute. Sweep finds the current minute's ticket and removes
 * the queue up to it.
 */
#include "kernel/transport/vless/encryption/session_store.h"

#include <algorithm>
#include <cstring>

namespace zelk::vless::encryption {

ServerSession::ServerSession(std::span<const std::byte, 64> pfs) { std::copy(pfs.begin(), pfs.end(), pfs_.begin()); }

bool ServerSession::AddNfsKey(std::span<const std::byte, 32> key) {
  std::array<std::byte, 32> k;
  std::copy(key.begin(), key.end(), k.begin());
  // Insert and test happen under one lock, so of two equal hellos arriving together only one gets
  // true.
  std::lock_guard lk(mu_);
  return nfs_keys_.insert(k).second;
}

SessionStore::SessionStore() = default;

size_t SessionStore::TicketHash::operator()(const Ticket& t) const {
  // Tickets are random apart from their first two bytes.
  uint64_t h;
  std::memcpy(&h, t.data() + 8, sizeof h);
  return size_t(h);
}

int64_t SessionStore::DueMinute(int64_t issue_unix, int64_t seconds_from, int64_t seconds_to) {
  // Issued at 120 with a bound of 600, a ticket runs out at 720 and falls due in minute 14, from
  // 840 on, past its whole lifetime.
  return (issue_unix + std::max(seconds_from, seconds_to)) / 60 + 2;
}

void SessionStore::Add(const Ticket& ticket, int64_t due_minute, std::shared_ptr<ServerSession> session) {
  std::unique_lock lk(mu_);
  // A later ticket for the same minute replaces the earlier one, which is swept with it as it
  // stands before it in the queue.
  lasts_[due_minute] = ticket;
  tickets_.push_back(ticket);
  sessions_[ticket] = std::move(session);
}

std::shared_ptr<ServerSession> SessionStore::Find(std::span<const std::byte, 16> ticket) const {
  Ticket t;
  std::copy(ticket.begin(), ticket.end(), t.begin());
  std::shared_lock lk(mu_);
  auto it = sessions_.find(t);
  return it == sessions_.end() ? nullptr : it->second;
}

bool SessionStore::Sweep(int64_t now_unix) {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  int64_t m = now_unix / 60;
  Ticket due{};
  if (auto it = lasts_.find(m); it != lasts_.end()) due = it->second;
  lasts_.erase(m);
  lasts_.erase(m - 1);
  if (due == Ticket{}) return true;
  size_t n = 0;
  while (n < tickets_.size()) {
    const Ticket& t = tickets_[n++];
    sessions_.erase(t);
    if (t == due) break;
  }
  tickets_.erase(tickets_.begin(), tickets_.begin() + long(n));
  return true;
}

void SessionStore::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
}

bool SessionStore::Closed() const {
  std::shared_lock lk(mu_);
  return closed_;
}

size_t SessionStore::Size() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

}  // namespace zelk::vless::encryption
