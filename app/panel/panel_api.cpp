/*
 * Takes a new API base URL for the panel client, trims it, brings it into ppanel form when the
 * current remote configuration names such a site, and keeps it in memory and in the secure
 * preferences.
 */
#include "app/panel/panel_api.h"

#include "app/common/utils/text.h"

namespace zelk::app {
PanelApi::PanelApi(SecurePreferences& secure, Options options) : secure_(secure), options_(std::move(options)) {}

void PanelApi::updateBaseUrl(std::optional<std::string> url) {
  if (url) {
    std::string trimmed = ui::Trim(*url);
    const auto* current = options_.remoteConfig ? &options_.remoteConfig() : nullptr;
    bool ppanel = current && *current && (*current)->panelKind() == PanelKind::ppanel;
    url = trimmed.empty() ? std::string() : ppanel ? normalizeDaviveApiBase(trimmed) : trimmed;
  }
  // An absent or empty URL clears only the address in memory; the stored one stays.
  base_url_ = url;
  if (base_url_ && !base_url_->empty()) {
    // A failed write only costs the next start its remembered address.
    (void)secure_.setString("api_base_url", *base_url_);
  }
}

}  // namespace zelk::app
