/*
 * Carries the user's support tickets between the app and a panel of either kind. Each call stops
 * without a token, picks the request by api.isDavive(), awaits api.send and turns the body into
 * records or a failure with a localized text. The two fetches end in Ticket::fromJson, with ppanel
 * rows passing through ticketFromPpanelRow first so that one parser serves both panels. The three
 * changing calls leave the reading of the answer to ChangeAnswer. The ApiService is held by
 * reference across the await, so it must outlive the returned task.
 */
#include "app/panel/ticket_client.h"

#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_http.h"
#include "app/panel/json_fields.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

ui::Error TicketFailure(const std::string& text) { return ui::Error::State(text); }

// Numbers count as true unless zero, and any other value that is not null counts as true, so 1,
// "ok" and an empty list all read as true.
bool TruthOf(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return !v.is_null();
}

// A changing call's answer of either kind: true or false, or the failure.
ui::Result<bool> ChangeAnswer(bool ppanel, const ui::Result<PanelResponse>& reply, const std::string& serverError) {
  if (!reply) return ui::Fail(reply.error());
  const Json& body = reply->data;
  // A ppanel answer has no false: it is either status 200 with an ok envelope, or a failure
  // carrying the body's own words when it has some.
  if (ppanel) {
    if (reply->statusCode == 200 && isOkEnvelope(body)) return true;
    return ui::Fail(TicketFailure(apiErrorFromBody(body).value_or(serverError)));
  }
  if (!body.is_object()) return ui::Fail(TicketFailure(serverError));
  const Json& data = panel_json::Field(body, "data");
  // Words beside real data at status 200 are no failure, since a panel may send a message with a
  // success. They count once data is null or the status differs from 200.
  if (auto words = apiErrorFromBody(body); words && (data.is_null() || reply->statusCode != 200))
    return ui::Fail(TicketFailure(*words));
  // A data of false is returned as a successful result holding false, so callers must look at the
  // value as well as at the result.
  if (reply->statusCode == 200 && !data.is_null()) return TruthOf(data);
  return ui::Fail(TicketFailure(serverError));
}

}  // namespace

// Starts from a copy of the row, so fields not rewritten here, such as "id" and "created_at", pass
// through under their own names. Fields are read from row while out changes, which keeps the
// references into row valid. The row should be an object, as both callers ensure.
Json ticketFromPpanelRow(const Json& row) {
  Json out = row;
  const Json& title = panel_json::Field(row, "title");
  out["subject"] = title.is_string() ? title : panel_json::Field(row, "subject");
  int64_t status = davive::ni(panel_json::Field(row, "status")).value_or(0);
  // 0, 1 and 2 stay, 3 becomes 2, and any other number becomes 1: 7 and -1 both end as 1. A
  // missing status was already read as 0.
  status = status >= 0 && status <= 2 ? status : status == 3 ? 2 : (status != 0 ? 1 : 0);
  out["status"] = status;
  Json messages = Json::array();
  // The description opens the conversation as the user's own message. It gets no "id", so
  // TicketMessage::fromJson gives it 0.
  if (const Json& d = panel_json::Field(row, "description"); d.is_string()) {
    messages.push_back({{"message", d}, {"is_me", true}, {"created_at", panel_json::Field(row, "created_at")}});
  }
  // Starting from true keeps a ticket without follow-ups from being marked as answered by support.
  bool lastFromUser = true;
  if (const Json& follow = panel_json::Field(row, "follow"); follow.is_array()) {
    for (const Json& f : follow) {
      if (!f.is_object()) continue;
      const bool mine = panel_json::Field(f, "from") == Json("user");
      messages.push_back({{"id", panel_json::Field(f, "id")},
                          {"message", panel_json::Field(f, "content")},
                          {"is_me", mine},
                          {"created_at", panel_json::Field(f, "created_at")}});
      // Overwritten on each pass, so the last object in "follow" decides; the order in which the
      // panel lists them matters.
      lastFromUser = mine;
    }
  }
  // Only a ticket of status 0 can be marked as answered: with an admin's follow-up last, status 0
  // gives 1 while status 3, now 2, gives 0.
  out["reply_status"] = status == 0 && !lastFromUser ? 1 : 0;
  out["message"] = std::move(messages);
  return out;
}

ui::Task<ui::Result<std::vector<Ticket>>> fetchTickets(ApiService& api) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(TicketFailure(l.notLoggedInCannotGetTicketList()));
  PanelRequest r = api.isDavive() ? DaviveHttp::jsonRequest("GET", "public/ticket/list") : PanelRequest{};
  if (api.isDavive()) {
    // One page is asked for, with a size of 100, and no further page is fetched.
    r.query = {{"page", "1"}, {"size", "100"}};
  } else {
    r.path = "/user/ticket/fetch";
    // Every status is accepted so that the body of an error answer reaches the checks below and
    // its own words can be shown.
    r.acceptStatus = [](int64_t) { return true; };
  }
  auto reply = co_await api.send(std::move(r));
  if (!reply) co_return ui::Fail(handleError(reply.error(), l.getTicketListFailed()));
  const Json& body = reply->data;
  std::vector<Ticket> tickets;
  if (api.isDavive()) {
    auto rows = reply->statusCode == 200 ? davive::listFromEnvelope(body) : std::nullopt;
    if (!rows) co_return ui::Fail(TicketFailure(apiErrorFromBody(body).value_or(l.getTicketListFailedServerError())));
    for (const Json& row : *rows) {
      // Entries that are not objects are skipped rather than failing the list. An empty list is a
      // success with no tickets.
      if (row.is_object()) tickets.push_back(Ticket::fromJson(ticketFromPpanelRow(row)));
    }
    co_return tickets;
  }
  const Json& data = panel_json::Field(body, "data");
  // Checked before the status, so the panel's words win over the general server error text. A
  // message that comes along with data is ignored.
  if (auto words = apiErrorFromBody(body); words && data.is_null()) co_return ui::Fail(TicketFailure(*words));
  if (reply->statusCode != 200 || !data.is_array())
    co_return ui::Fail(TicketFailure(l.getTicketListFailedServerError()));
  for (const Json& t : data) {
    if (t.is_object()) tickets.push_back(Ticket::fromJson(t));
  }
  co_return tickets;
}

ui::Task<ui::Result<Ticket>> fetchTicketDetail(ApiService& api, int64_t id) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(TicketFailure(l.notLoggedInCannotGetTicketDetail()));
  PanelRequest r = api.isDavive() ? DaviveHttp::jsonRequest("GET", "public/ticket/detail") : PanelRequest{};
  if (!api.isDavive()) {
    // The same path as the list; the "id" in the query makes the panel answer with a single object
    // instead of an array.
    r.path = "/user/ticket/fetch";
    r.acceptStatus = [](int64_t) { return true; };
  }
  r.query = {{"id", std::to_string(id)}};
  auto reply = co_await api.send(std::move(r));
  if (!reply) co_return ui::Fail(handleError(reply.error(), l.getTicketDetailFailed()));
  const Json& body = reply->data;
  if (api.isDavive()) {
    auto row = reply->statusCode == 200 ? davive::mapFromEnvelope(body) : std::nullopt;
    if (!row) co_return ui::Fail(TicketFailure(apiErrorFromBody(body).value_or(l.getTicketDetailFailedServerError())));
    co_return Ticket::fromJson(ticketFromPpanelRow(*row));
  }
  const Json& data = panel_json::Field(body, "data");
  // Usable data is taken first, so a message sent beside the ticket does not turn it into a
  // failure.
  if (reply->statusCode == 200 && data.is_object()) co_return Ticket::fromJson(data);
  if (auto words = apiErrorFromBody(body); words && data.is_null()) co_return ui::Fail(TicketFailure(*words));
  co_return ui::Fail(TicketFailure(l.getTicketDetailFailedServerError()));
}

// The texts are taken by value, so the coroutine owns them for as long as the task lives.
ui::Task<ui::Result<bool>> createTicket(ApiService& api, std::string subject, int64_t level, std::string message) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(TicketFailure(l.notLoggedInCannotCreateTicket()));
  PanelRequest r;
  if (api.isDavive()) {
    r = DaviveHttp::jsonRequest("POST", "public/ticket/", /*mutating=*/true);
    r.body = Json{{"title", subject}, {"description", message}};
  } else {
    r = formRequest("/user/ticket/save", {{"subject", subject}, {"level", std::to_string(level)}, {"message", message}},
                    /*mutating=*/true);
  }
  auto reply = co_await api.send(std::move(r));
  auto answer = ChangeAnswer(api.isDavive(), reply, l.createTicketFailedServerError());
  // A failed send and a refusal read by ChangeAnswer both arrive here, and both pass through
  // handleError with the same fallback text.
  if (!answer) co_return ui::Fail(handleError(answer.error(), l.createTicketFailed()));
  co_return answer;
}

ui::Task<ui::Result<bool>> replyTicket(ApiService& api, int64_t id, std::string message) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(TicketFailure(l.notLoggedInCannotReplyTicket()));
  PanelRequest r;
  if (api.isDavive()) {
    r = DaviveHttp::jsonRequest("POST", "public/ticket/follow", /*mutating=*/true);
    // "from" must be "user": ticketFromPpanelRow compares with that same word to tell the user's
    // messages from support's.
    r.body = Json{{"ticket_id", id}, {"from", "user"}, {"type", 0}, {"content", message}};
  } else {
    r = formRequest("/user/ticket/reply", {{"id", std::to_string(id)}, {"message", message}}, /*mutating=*/true);
  }
  auto reply = co_await api.send(std::move(r));
  auto answer = ChangeAnswer(api.isDavive(), reply, l.replyTicketFailedServerError());
  if (!answer) co_return ui::Fail(handleError(answer.error(), l.replyTicketFailed()));
  co_return answer;
}

ui::Task<ui::Result<bool>> closeTicket(ApiService& api, int64_t id) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(TicketFailure(l.notLoggedInCannotCloseTicket()));
  PanelRequest r;
  if (api.isDavive()) {
    r = DaviveHttp::jsonRequest("PUT", "public/ticket/", /*mutating=*/true);
    // Status 1 is the closed one in Ticket, and ticketFromPpanelRow leaves a 1 unchanged when the
    // ticket is read again.
    r.body = Json{{"id", id}, {"status", 1}};
  } else {
    r = formRequest("/user/ticket/close", {{"id", std::to_string(id)}}, /*mutating=*/true);
  }
  auto reply = co_await api.send(std::move(r));
  auto answer = ChangeAnswer(api.isDavive(), reply, l.closeTicketFailedServerError());
  if (!answer) co_return ui::Fail(handleError(answer.error(), l.closeTicketFailed()));
  co_return answer;
}

}  // namespace zelk::app
