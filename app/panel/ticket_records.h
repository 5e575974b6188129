// Support tickets as the v2board panel sends them (ppanel rows are reshaped into the same form
// first): each with its level, status, whether support answered last, and its messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/common/error/error.h"

namespace zelk::app {

struct TicketMessage {
  int64_t id = 0, userId = 0, ticketId = 0;
  std::string message;
  int64_t createdAt = 0, updatedAt = 0;
  bool isMe = false;

  static TicketMessage fromJson(const ui::Json& object);
  bool operator==(const TicketMessage&) const = default;
};

struct Ticket {
  int64_t id = 0, userId = 0;
  std::string subject;
  int64_t level = 0;        // 0 low, 1 medium, 2 high
  int64_t status = 0;       // 0 pending, 1 closed, 2 processed
  int64_t replyStatus = 0;  // 1: support answered last
  int64_t createdAt = 0, updatedAt = 0;
  std::optional<std::vector<TicketMessage>> message;

  const std::optional<std::vector<TicketMessage>>& messages() const { return message; }
  std::string levelText() const;
  std::string statusText() const;

  static Ticket fromJson(const ui::Json& object);
  bool operator==(const Ticket&) const = default;
};

}  // namespace zelk::app
