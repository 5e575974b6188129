// The badges of support tickets and unpaid orders, one for the whole application: whether an
// open ticket has an answer the user has not read, how many tickets are open and how many
// orders wait for payment (-1: not known yet). The ticket list, the orders and sign-out write
// it; the account page's support card shows it. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "app/panel/ticket_records.h"

namespace zelk::app::account {

class TicketUnreadState {
 public:
  static TicketUnreadState& instance();

  bool hasUnreadReply() const { return has_unread_reply_; }
  int64_t openTicketCount() const { return open_ticket_count_; }
  int64_t pendingOrderCount() const { return pending_order_count_; }

  // From a ticket list: an open ticket answered by support, and the open ones counted.
  void update(const std::vector<Ticket>& tickets);
  // From the panel's user statistics: [pending orders, open tickets, ...].
  void updateFromStat(const std::vector<int64_t>& stat);
  void setPendingOrderCount(int64_t count);
  void clearGlobal();
  void reset();

  // Called after any value changed; the id unlistens.
  uint64_t listen(std::function<void()> fn);
  void unlisten(uint64_t id);

 private:
  TicketUnreadState() = default;
  void Set(bool unread, int64_t open, int64_t pending);

  bool has_unread_reply_ = false;
  int64_t open_ticket_count_ = -1;
  int64_t pending_order_count_ = -1;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> listeners_;
};

}  // namespace zelk::app::account
