/*
 * Turns panel JSON into Ticket and TicketMessage records without ever rejecting an object: a field
 * that is missing or of the wrong type takes its zero or empty value. Ticket::fromJson parses the
 * nested messages through TicketMessage::fromJson, and the text methods translate the stored
 * numbers when asked.
 */
#include "app/panel/ticket_records.h"

#include "app/l10n/l10n.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

// Any number truncated to an integer; 0 for anything else.
int64_t Integer(const ui::Json& object, const char* key) {
  const ui::Json& v = panel_json::Field(object, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a double outside the int64_t range is undefined, so the bounds stay just inside
    // 2^63, about 9.22e18. NaN fails both comparisons and gives 0 too.
    return d > -9.2e18 && d < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

std::string RecordText(const ui::Json& object, const char* key) {
  const ui::Json& v = panel_json::Field(object, key);
  return v.is_string() ? v.get<std::string>() : "";
}

}  // namespace

TicketMessage TicketMessage::fromJson(const ui::Json& object) {
  TicketMessage m;
  m.id = Integer(object, "id");
  m.userId = Integer(object, "user_id");
  m.ticketId = Integer(object, "ticket_id");
  m.message = RecordText(object, "message");
  m.createdAt = Integer(object, "created_at");
  m.updatedAt = Integer(object, "updated_at");
  const ui::Json& me = panel_json::Field(object, "is_me");
  // Only a JSON true counts; a number 1 reads as false.
  m.isMe = me.is_boolean() && me.get<bool>();
  return m;
}

Ticket Ticket::fromJson(const ui::Json& object) {
  Ticket t;
  t.id = Integer(object, "id");
  t.userId = Integer(object, "user_id");
  t.subject = RecordText(object, "subject");
  t.level = Integer(object, "level");
  t.status = Integer(object, "status");
  t.replyStatus = Integer(object, "reply_status");
  t.createdAt = Integer(object, "created_at");
  t.updatedAt = Integer(object, "updated_at");
  const ui::Json& messages = panel_json::Field(object, "message");
  if (messages.is_array()) {
    // Set even for an empty array, so callers can tell a ticket sent without messages from one
    // sent with none in its list.
    t.message.emplace();
    for (const auto& m : messages) {
      if (m.is_object()) t.message->push_back(TicketMessage::fromJson(m));
    }
  }
  return t;
}

std::string Ticket::levelText() const {
  const auto& l = AppLocalizations::of();
  switch (level) {
    case 0:
      return l.low();
    case 1:
      return l.medium();
    case 2:
      return l.high();
    default:
      return l.unknown();
  }
}

std::string Ticket::statusText() const {
  const auto& l = AppLocalizations::of();
  // Rows from ticketFromPpanelRow carry only 0, 1 or 2; the default is for other numbers a v2board
  // panel may send.
  switch (status) {
    case 0:
      return l.ticketStatusPending();
    case 1:
      return l.ticketStatusClosed();
    case 2:
      return l.ticketStatusProcessed();
    default:
      return l.unknown();
  }
}

}  // namespace zelk::app
