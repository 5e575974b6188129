/*
 * Performs the check-in and turns the reply into one text to show. CheckIn picks the path by panel
 * kind and reads the body, and panelCheckIn maps its failures to user-facing ones.
 */
#include "app/panel/checkin_client.h"

#include "app/l10n/l10n.h"
#include "app/panel/davive_http.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

ui::Task<ui::Result<std::string>> CheckIn(ApiService& api) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(ui::Error::State(l.pleaseLogin()));
  PanelRequest request = api.isDavive() ? DaviveHttp::jsonRequest("GET", "public/user/checkin") : PanelRequest{};
  if (!api.isDavive()) request.path = "/user/checkin";
  auto reply = co_await api.send(std::move(request));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (!body.is_object()) co_return ui::Fail(ui::Error::State(l.checkinFailed()));
  const Json& message = panel_json::Field(body, "message");
  // A message of another type, such as a number, fails the check-in even beside "data": true.
  if (!message.is_null() && !message.is_string()) co_return ui::Fail(ui::Error::State(l.checkinFailed()));
  // A non-empty message is returned as it stands, before data is looked at.
  if (message.is_string() && !message.get<std::string>().empty()) co_return message.get<std::string>();
  // Reached with a missing or empty message: "data": true then gives the localized success text.
  if (panel_json::Field(body, "data") == Json(true)) co_return l.checkinSuccess();
  // An empty message ends as the fallback text of the error mapping.
  co_return ui::Fail(ui::Error::State(message.is_string() ? message.get<std::string>() : l.checkinFailed()));
}

}  // namespace

ui::Task<ui::Result<std::string>> panelCheckIn(ApiService& api) {
  auto r = co_await CheckIn(api);
  if (!r) co_return ui::Fail(handleError(r.error(), AppLocalizations::of().checkinFailed()));
  co_return r;
}

}  // namespace zelk::app
