// Support tickets of either panel kind: the user's tickets (a ppanel's reshaped into the
// v2board form: its description as the first message, its follow-ups after it), one ticket
// with its conversation, a new ticket, a reply and the closing. Changing calls are never sent twice. Fails
// with the texts the pages show.
#pragma once

#include <vector>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/panel/ticket_records.h"

namespace zelk::app {

// A ppanel ticket row in the v2board form.
ui::Json ticketFromPpanelRow(const ui::Json& row);

ui::Task<ui::Result<std::vector<Ticket>>> fetchTickets(ApiService& api);
ui::Task<ui::Result<Ticket>> fetchTicketDetail(ApiService& api, int64_t id);
// A ppanel takes no level.
ui::Task<ui::Result<bool>> createTicket(ApiService& api, std::string subject, int64_t level, std::string message);
ui::Task<ui::Result<bool>> replyTicket(ApiService& api, int64_t id, std::string message);
ui::Task<ui::Result<bool>> closeTicket(ApiService& api, int64_t id);

}  // namespace zelk::app
