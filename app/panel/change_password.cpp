/*
 * Sends one password change and judges it by the reply body alone. The signed-in check comes
 * first, so no request leaves without a token. Every later failure passes through handleError,
 * which gets the generic text as its fallback.
 */
#include "app/panel/change_password.h"

#include "app/l10n/l10n.h"
#include "app/panel/json_fields.h"

namespace zelk::app {

ui::Task<ui::Result<void>> changePassword(ApiService& api, std::string oldPassword, std::string newPassword) {
  const auto& l10n = AppLocalizations::of();
  if (!api.token()) co_return ui::Fail(ui::Error::State(l10n.notLoggedInCannotChangePassword()));
  // The lambda captures by reference, which holds because it is awaited below while this
  // coroutine's frame keeps the passwords alive.
  auto attempt = [&]() -> ui::Task<ui::Result<void>> {
    PanelRequest r;
    r.method = "POST";
    r.path = api.isDavive() ? "public/user/changePassword" : "/user/changePassword";
    r.body = ui::Json{{"old_password", oldPassword}, {"new_password", newPassword}};
    r.acceptStatus = [](int64_t) { return true; };  // only the body decides
    auto reply = co_await api.send(std::move(r));
    if (!reply) co_return ui::Fail(std::move(reply.error()));
    const ui::Json& body = reply->data;
    if (!body.is_object()) co_return ui::Fail(ui::Error::State(l10n.changePasswordFailed()));
    const ui::Json& data = panel_json::Field(body, "data");
    // Only the boolean true counts. A 1 or the text "true" falls through to the message or the
    // generic failure.
    if (data.is_boolean() && data.get<bool>()) co_return ui::Result<void>{};
    const ui::Json& message = panel_json::Field(body, "message");
    if (!message.is_null()) co_return ui::Fail(ui::Error::State(panel_json::TextForm(message)));
    co_return ui::Fail(ui::Error::State(l10n.changePasswordFailed()));
  };
  auto result = co_await attempt();
  if (!result) co_return ui::Fail(handleError(result.error(), l10n.changePasswordFailed()));
  co_return result;
}

}  // namespace zelk::app
