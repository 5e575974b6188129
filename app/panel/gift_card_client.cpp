#include "app/panel/gift_card_client.h"

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_http.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

std::string MessageOr(const Json& body, const std::string& fallback) {
  for (const char* key : {"message", "msg"}) {
    const Json& v = panel_json::Field(body, key);
    if (v.is_string() && !ui::Trim(v.get<std::string>()).empty()) return v.get<std::string>();
  }
  return fallback;
}

PanelRequest RedeemRequest(ApiService& api, const char* v2Path, const char* ppanelPath, const char* field, const std::string& code) {
  PanelRequest r;
  if (api.isDavive()) {
    r = DaviveHttp::jsonRequest("POST", ppanelPath, /*mutating=*/true);
    r.body = Json{{field, code}};
  } else {
    r.method = "POST";
    r.path = v2Path;
    r.form = std::vector<std::pair<std::string, std::string>>{{field, code}};
    r.acceptStatus = [](int64_t) { return true; };
    r.extras["noRetry"] = true;
  }
  return r;
}

}  // namespace

ui::Task<ui::Result<bool>> redeemGiftCard(ApiService& api, std::string code) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(ui::Error::State(l.notLoggedInCannotRedeemGiftCard()));
  auto reply = co_await api.send(RedeemRequest(api, "/user/redeemgiftcard", "public/user/redeemgiftcard", "giftcard", code));
  if (!reply) co_return ui::Fail(handleError(reply.error(), l.redeemGiftCardFailed()));
  if (panel_json::Field(reply->data, "data") == Json(true)) co_return true;
  co_return ui::Fail(ui::Error::State(MessageOr(reply->data, l.redeemGiftCardFailed())));
}

ui::Task<ui::Result<bool>> redeemXboardGiftCard(ApiService& api, std::string code) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(ui::Error::State(l.notLoggedInCannotRedeemGiftCard()));
  auto reply = co_await api.send(RedeemRequest(api, "/user/gift-card/redeem", "public/user/gift-card/redeem", "code", code));
  if (!reply) co_return ui::Fail(handleError(reply.error(), l.redeemGiftCardFailed()));
  if (reply->statusCode == 200 && panel_json::Field(reply->data, "status") == Json("success")) co_return true;
  co_return ui::Fail(ui::Error::State(MessageOr(reply->data, l.redeemGiftCardFailed())));
}

}  // namespace zelk::app
