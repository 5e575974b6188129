/*
 * Redeems a gift card code at the panel and turns the reply into true or an error text for the
 * user. Both calls refuse without a token and share RedeemRequest, but differ in path, field name
 * and what counts as success. The result is never false: a refusal is an error.
 */
#include "app/panel/gift_card_client.h"

#include "app/l10n/l10n.h"
#include "app/panel/davive_http.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

// A davive panel gets a JSON body, the others a form, with the code under the same field name.
PanelRequest RedeemRequest(ApiService& api, const char* v2Path, const char* ppanelPath, const char* field,
                           const std::string& code) {
  PanelRequest r;
  if (api.isDavive()) {
    r = DaviveHttp::jsonRequest("POST", ppanelPath, /*mutating=*/true);
    r.body = Json{{field, code}};
  } else {
    r = formRequest(v2Path, {{field, code}}, /*mutating=*/true);
  }
  return r;
}

}  // namespace

ui::Task<ui::Result<bool>> redeemGiftCard(ApiService& api, std::string code) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(ui::Error::State(l.notLoggedInCannotRedeemGiftCard()));
  auto reply =
      co_await api.send(RedeemRequest(api, "/user/redeemgiftcard", "public/user/redeemgiftcard", "giftcard", code));
  if (!reply) co_return ui::Fail(handleError(reply.error(), l.redeemGiftCardFailed()));
  // Only the boolean true counts; a 1 or the text "true" is taken as a refusal.
  if (panel_json::Field(reply->data, "data") == Json(true)) co_return true;
  co_return ui::Fail(ui::Error::State(apiErrorFromBody(reply->data).value_or(l.redeemGiftCardFailed())));
}

ui::Task<ui::Result<bool>> redeemXboardGiftCard(ApiService& api, std::string code) {
  const auto& l = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(ui::Error::State(l.notLoggedInCannotRedeemGiftCard()));
  auto reply =
      co_await api.send(RedeemRequest(api, "/user/gift-card/redeem", "public/user/gift-card/redeem", "code", code));
  if (!reply) co_return ui::Fail(handleError(reply.error(), l.redeemGiftCardFailed()));
  // Both are needed: a 200 whose status is not "success" still fails, with the panel's own message
  // when it has one.
  if (reply->statusCode == 200 && panel_json::Field(reply->data, "status") == Json("success")) co_return true;
  co_return ui::Fail(ui::Error::State(apiErrorFromBody(reply->data).value_or(l.redeemGiftCardFailed())));
}

}  // namespace zelk::app
