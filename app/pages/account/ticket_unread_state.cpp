#include "app/pages/account/ticket_unread_state.h"

#include <algorithm>

namespace zelk::app::account {

TicketUnreadState& TicketUnreadState::instance() {
  static TicketUnreadState* state = new TicketUnreadState();  // lives as long as the process
  return *state;
}

void TicketUnreadState::update(const std::vector<Ticket>& tickets) {
  const bool unread = std::ranges::any_of(tickets, [](const Ticket& t) { return t.status == 0 && t.replyStatus == 1; });
  const auto open = std::ranges::count_if(tickets, [](const Ticket& t) { return t.status == 0; });
  Set(unread, open, pending_order_count_);
}

void TicketUnreadState::updateFromStat(const std::vector<int64_t>& stat) {
  if (stat.empty()) return;
  Set(has_unread_reply_, stat.size() > 1 ? stat[1] : open_ticket_count_, stat[0]);
}

void TicketUnreadState::setPendingOrderCount(int64_t count) { Set(has_unread_reply_, open_ticket_count_, count); }

void TicketUnreadState::clearGlobal() { Set(false, open_ticket_count_, pending_order_count_); }

void TicketUnreadState::reset() { Set(false, -1, -1); }

void TicketUnreadState::Set(bool unread, int64_t open, int64_t pending) {
  if (unread == has_unread_reply_ && open == open_ticket_count_ && pending == pending_order_count_) return;
  has_unread_reply_ = unread;
  open_ticket_count_ = open;
  pending_order_count_ = pending;
  auto listeners = listeners_;  // a listener may unlisten itself
  for (auto& [id, fn] : listeners) fn();
}

uint64_t TicketUnreadState::listen(std::function<void()> fn) {
  const uint64_t id = next_id_++;
  listeners_[id] = std::move(fn);
  return id;
}

void TicketUnreadState::unlisten(uint64_t id) { listeners_.erase(id); }

}  // namespace zelk::app::account
