/*
 * Builds the ppanel requests and keeps what later calls read again: the site configuration, the
 * last subscription row and the plan catalogue. A stored configuration is served only while the
 * client's base URL equals the one it was filed under, and clearCaches drops the stored values
 * together.
 */
#include "app/panel/davive_http.h"

#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app {

PanelRequest DaviveHttp::jsonRequest(std::string method, std::string path, bool mutating) {
  PanelRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.acceptStatus = [](int64_t) { return true; };
  if (mutating) r.extras["noRetry"] = true;
  return r;
}

ui::Task<ui::Result<ui::Json>> DaviveHttp::loadSiteConfigForWithdraw() {
  if (site_config_ && site_config_base_ == api_.clientBaseUrl()) co_return *site_config_;
  // The base is copied before the await, so a root change during the request files the reply under
  // the old root and the next call fetches again.
  std::string base = api_.clientBaseUrl();
  auto reply = co_await api_.send(jsonRequest("GET", "common/site/config"));
  if (!reply) co_return ui::Fail(std::move(reply.error()));
  const ui::Json& body = reply->data;
  if (reply->statusCode != 200 || !body.is_object() || !isOkEnvelope(body) || !body.contains("data") ||
      !body["data"].is_object()) {
    co_return ui::Fail(ui::Error::State(AppLocalizations::of().getWithdrawConfigFailedServerError()));
  }
  site_config_ = body["data"];
  site_config_base_ = base;
  co_return *site_config_;
}

std::optional<int64_t> DaviveHttp::lastUserSubscribeId() const {
  if (!last_row_ || !last_row_->is_object() || !last_row_->contains("id")) return std::nullopt;
  return davive::ni((*last_row_)["id"]);
}

void DaviveHttp::clearCaches() {
  last_row_.reset();
  catalogue_.reset();
  site_config_.reset();
  site_config_base_.clear();
}

}  // namespace zelk::app
