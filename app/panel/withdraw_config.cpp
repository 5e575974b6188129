/*
 * Obtains the withdrawal settings from either panel kind as one JSON object. For a ppanel,
 * withdrawCompatFromSiteConfig gathers them from several places in the site configuration; a
 * v2board panel's "data" object is passed on as it came. All failures, including a missing token,
 * leave through a single handleError call.
 */
#include "app/panel/withdraw_config.h"

#include "app/l10n/l10n.h"
#include "app/panel/json_fields.h"

namespace zelk::app {

using Json = ui::Json;
using panel_json::TextForm;

namespace davive {

Json withdrawCompatFromSiteConfig(const Json& site) {
  Json methods = Json::array();
  // A non-empty list always replaces what was found, while an object adds its keys only if nothing
  // was found yet. The order of the calls below therefore sets the priority, with later lists
  // winning.
  auto trySet = [&](const Json& value) {
    if (value.is_array() && !value.empty()) {
      methods = value;
    } else if (value.is_object() && methods.empty()) {
      for (const auto& [key, _] : value.items()) methods.push_back(key);
    }
  };
  trySet(panel_json::Field(site, "withdraw_methods"));
  trySet(panel_json::Field(panel_json::Field(site, "invite"), "withdraw_methods"));
  trySet(panel_json::Field(panel_json::Field(site, "commission"), "withdraw_methods"));
  const Json& withdraw = panel_json::Field(site, "withdraw");
  for (const char* key : {"methods", "list", "withdraw_methods"}) {
    if (!panel_json::Field(withdraw, key).is_null()) {
      trySet(panel_json::Field(withdraw, key));
      // The first key that is not null ends the search even if it yields nothing: with "methods"
      // as [], "list" is not read and the earlier methods stay.
      break;
    }
  }
  const Json& symbol = panel_json::Field(panel_json::Field(site, "currency"), "currency_symbol");
  return Json{{"currency_symbol", symbol.is_null() ? std::string() : TextForm(symbol)},
              {"withdraw_methods", std::move(methods)}};
}

}  // namespace davive

ui::Task<ui::Result<Json>> fetchWithdrawConfig(ApiService& api, DaviveHttp& davive) {
  const auto& l10n = AppLocalizations::of();
  // A coroutine lambda that captures by reference: it uses the lambda object and the outer frame
  // while it runs, so it must be awaited while both exist, as is done below.
  auto attempt = [&]() -> ui::Task<ui::Result<Json>> {
    if (!api.token()) co_return ui::Fail(ui::Error::State(l10n.notLoggedInCannotGetWithdrawConfig()));
    if (api.isDavive()) {
      auto site = co_await davive.loadSiteConfigForWithdraw();
      if (!site) co_return ui::Fail(std::move(site.error()));
      co_return davive::withdrawCompatFromSiteConfig(*site);
    }
    PanelRequest r;
    r.path = "/user/comm/config";
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.acceptStatus = [](int64_t) { return true; };
    auto reply = co_await api.send(std::move(r));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    const Json& body = reply->data;
    const Json& data = panel_json::Field(body, "data");
    // The null check on "message" also ensures the key exists, which body["message"] on a const
    // object requires.
    if (body.is_object() && !panel_json::Field(body, "message").is_null() && data.is_null()) {
      co_return ui::Fail(ui::Error::State(TextForm(body["message"])));
    }
    if (reply->statusCode == 200 && body.is_object() && !data.is_null()) {
      // Status 200 with a list or plain value in data gets the format error text; other statuses
      // fall through to the server error text.
      if (data.is_object()) co_return data;
      co_return ui::Fail(ui::Error::State(l10n.getWithdrawConfigFailedFormatError()));
    }
    co_return ui::Fail(ui::Error::State(l10n.getWithdrawConfigFailedServerError()));
  };
  auto result = co_await attempt();
  if (!result) co_return ui::Fail(handleError(result.error(), l10n.getWithdrawConfigFailed()));
  co_return result;
}

}  // namespace zelk::app
