/*
 * Turns a plan id into a PlanDetail by one of two routes, chosen after the token check by the
 * panel kind. The v2board route sends its own request and reads status and body itself. The other
 * route produces plan JSON in the v2board key names, and PlanDetail::fromJson reads both. Failures
 * travel up as ui::Fail with a localized text, except that a failed send passes its own error on.
 */
#include "app/panel/plan_client.h"

#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_plans.h"
#include "app/panel/json_fields.h"
#include "app/remoteconfig/codec.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

// The panels' own words for a plan that is gone.
constexpr const char* kPlanMissing = "订阅计划不存在";

bool SaysPlanMissing(const Json& body) {
  const Json& message = panel_json::Field(body, "message");
  return !message.is_null() && panel_json::TextForm(message) == kPlanMissing;
}

}  // namespace

ui::Task<ui::Result<PlanDetail>> PlanClient::fetchPlanDetail(int64_t id) {
  co_return co_await api_.executeRequest<ui::Result<PlanDetail>>(
      [this, id](std::shared_ptr<CancelToken> cancel) -> ui::Task<ui::Result<PlanDetail>> {
        const auto& l = AppLocalizations::of();
        if (!api_.token()) co_return ui::Fail(ui::Error::State(l.notLoggedInCannotGetData()));
        if (!api_.isDavive()) co_return co_await FetchV2board(id, std::move(cancel));
        auto json = co_await fetchPlanDetailJson(id, std::move(cancel));
        if (!json) co_return ui::Fail(std::move(json.error()));
        co_return PlanDetail::fromJson(*json);
      });
}

ui::Task<ui::Result<PlanDetail>> PlanClient::FetchV2board(int64_t id, std::shared_ptr<CancelToken> cancel) {
  const auto& l = AppLocalizations::of();
  PanelRequest r;
  r.path = "/user/plan/fetch";
  r.query = {{"id", std::to_string(id)}};
  // A 4xx must arrive as a reply rather than a failed send, because its body may carry the text
  // for a missing plan, which is checked below.
  r.acceptStatus = [](int64_t s) { return s < 500; };
  r.cancelToken = std::move(cancel);
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const Json& body = reply->data;
  if (reply->statusCode == 200) {
    if (body.is_object() && !panel_json::Field(body, "data").is_null()) {
      const Json& data = body["data"];
      // Data that is neither null nor an object, such as a list, is read as an empty object. The
      // caller then gets a plan with id 0 instead of an error.
      co_return PlanDetail::fromJson(data.is_object() ? normalizeStringKeyMap(data) : Json::object());
    }
    if (body.is_object() && SaysPlanMissing(body)) co_return ui::Fail(ui::Error::State(l.subscriptionPlanNotExist()));
    co_return ui::Fail(ui::Error::State(l.getPlanDetailFailedFormatError()));
  }
  if (SaysPlanMissing(body)) co_return ui::Fail(ui::Error::State(l.subscriptionPlanNotExist()));
  co_return ui::Fail(ui::Error::State(l.getPlanDetailFailed() + ": " + std::to_string(reply->statusCode)));
}

ui::Task<ui::Result<Json>> PlanClient::fetchPlanDetailJson(int64_t id, std::shared_ptr<CancelToken> cancel) {
  const auto& l = AppLocalizations::of();
  const std::string language = davive::resolveDaviveLanguage();
  // Catalogue plans already have the converted keys, so a match is returned as it stands. An id
  // that the catalogue lacks falls through to the request, which may still find it.
  if (const auto& catalogue = davive_.subscribeCatalogue(); catalogue && catalogue->language == language) {
    for (const auto& plan : catalogue->plans) {
      if (davive::ni(panel_json::Field(plan, "id")) == id) co_return plan;
    }
  }
  PanelRequest r = DaviveHttp::jsonRequest("GET", "public/subscribe/list");
  r.query = {{"language", language}};
  r.cancelToken = std::move(cancel);
  auto reply = co_await api_.send(std::move(r));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  if (reply->statusCode != 200) {
    co_return ui::Fail(ui::Error::State(l.getPlanDetailFailed() + ": " + std::to_string(reply->statusCode)));
  }
  auto rows = davive::listFromEnvelope(reply->data);
  if (!rows) co_return ui::Fail(ui::Error::State(l.getPlanDetailFailedFormatError()));
  auto row = davive::findSubscribeRowById(*rows, id);
  if (!row) co_return ui::Fail(ui::Error::State(l.subscriptionPlanNotExist()));
  // Rows from the request are in the panel's raw shape, so they need this conversion, unlike the
  // catalogue's plans.
  co_return davive::subscribeRowToLegacyPlanJson(*row);
}

}  // namespace zelk::app
