// The ppanel side of the panel client: the same client and replay policy as the v2board
// requests, paths under the ppanel API root, JSON bodies, and replies judged by the envelope
// (every status arrives as a body). It keeps the site configuration of the current API root.
#pragma once

#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"

namespace zelk::app {

class DaviveHttp {
 public:
  explicit DaviveHttp(ApiService& api) : api_(api) {}

  // Request options of the ppanel calls: JSON, every status accepted; mutating calls are
  // never replayed.
  static PanelRequest jsonRequest(std::string method, std::string path, bool mutating = false);

  // The "data" of the site configuration of the current API root, cached for that root.
  ui::Task<ui::Result<ui::Json>> loadSiteConfigForWithdraw();
  void clearCaches();

  // The user subscription the last ppanel list yielded (its id goes with later calls).
  const std::optional<ui::Json>& lastUserSubscribeRow() const { return last_row_; }
  std::optional<int64_t> lastUserSubscribeId() const;
  void rememberUserSubscribeRow(ui::Json row) { last_row_ = std::move(row); }

  // The shop's plan catalogue (plan JSON of the shown plans) and the language it was fetched
  // in, as the plan list stored it; the plan detail reads it before asking the panel.
  struct SubscribeCatalogue {
    ui::Json plans = ui::Json::array();
    std::string language;
  };
  const std::optional<SubscribeCatalogue>& subscribeCatalogue() const { return catalogue_; }
  void storeSubscribeCatalogue(ui::Json plans, std::string language) {
    catalogue_ = SubscribeCatalogue{std::move(plans), std::move(language)};
  }

 private:
  std::optional<ui::Json> last_row_;
  std::optional<SubscribeCatalogue> catalogue_;
  ApiService& api_;
  std::optional<ui::Json> site_config_;
  std::string site_config_base_;
};

}  // namespace zelk::app
