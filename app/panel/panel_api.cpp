#include "app/panel/panel_api.h"

#include "app/common/print/print.h"
#include "app/common/utils/text.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

bool IsHttpUrl(const std::string& s) { return s.starts_with("https://") || s.starts_with("http://"); }

}  // namespace

PanelApi::PanelApi(SecurePreferences& secure, HttpClient& http, Options options)
    : secure_(secure), http_(http), options_(std::move(options)) {}

void PanelApi::updateBaseUrl(std::optional<std::string> url) {
  if (url) {
    std::string trimmed = ui::Trim(*url);
    const auto* current = options_.remoteConfig ? &options_.remoteConfig() : nullptr;
    bool ppanel = current && *current && (*current)->panelKind() == PanelKind::ppanel;
    url = trimmed.empty() ? std::string() : ppanel ? normalizeDaviveApiBase(trimmed) : trimmed;
  }
  base_url_ = url;
  if (base_url_ && !base_url_->empty()) {
    // A failed write only costs the next start its remembered address.
    (void)secure_.setString("api_base_url", *base_url_);
  }
}

ui::Task<std::optional<Json>> PanelApi::checkAppUpdate() {
  std::string location = options_.updateUrl;
  if (options_.remoteConfig) {
    if (const auto& config = options_.remoteConfig()) {
      auto it = config->document.find("appUpdate");
      if (it != config->document.end() && it->is_object()) co_return *it;
      if (it != config->document.end() && it->is_string() && IsHttpUrl(ui::Trim(it->get<std::string>()))) {
        location = ui::Trim(it->get<std::string>());
      }
    }
  }
  if (location.empty()) co_return std::nullopt;
  HttpRequest request;
  request.url = location;
  request.SetHeader("accept", "application/json");
  request.timeLimit = std::chrono::seconds(15);
  request.maxBodyBytes = 1 << 20;
  auto response = co_await http_.send(std::move(request));
  if (!response) {
    ui::commonPrint().log("checkAppUpdate error " + response.error().Text(), ui::PrintLevel::warning);
    co_return std::nullopt;
  }
  Json info = Json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (!info.is_object()) co_return std::nullopt;
  co_return info;
}

}  // namespace zelk::app
