#include "app/panel/panel_api.h"

#include "app/common/print/print.h"
#include "app/common/utils/text.h"

namespace zelk::app {
namespace {

using Json = ui::Json;

int Flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>() ? 1 : 0;
}

std::string Text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

const Json& Member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

// The suffixes of a ppanel list: one text separated by commas or line breaks, or a list.
Json Suffixes(const Json& list) {
  Json out = Json::array();
  auto add = [&](std::string_view text) {
    std::string t = ui::Trim(text);
    if (!t.empty()) out.push_back(t);
  };
  if (list.is_array()) {
    for (const auto& v : list) {
      if (v.is_string()) add(v.get<std::string>());
    }
  } else if (list.is_string()) {
    std::string_view s = list.get_ref<const std::string&>();
    for (size_t start = 0; start <= s.size();) {
      size_t end = s.find_first_of(",\n", start);
      add(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  return out;
}

bool IsHttpUrl(const std::string& s) { return s.starts_with("https://") || s.starts_with("http://"); }

}  // namespace

Json siteConfigDataToLegacyCommConfig(const Json& data) {
  if (!data.is_object()) return Json::object();
  const Json& site = Member(data, "site");
  const Json& verify = Member(data, "verify");
  const Json& email = Member(Member(data, "auth"), "email");
  const Json& invite = Member(data, "invite");
  const Json& currency = Member(data, "currency");
  Json suffixes = Flag(email, "enable_domain_suffix") ? Suffixes(email.value("domain_suffix_list", Json())) : Json(0);
  return Json{{"is_email_verify", Flag(email, "enable_verify")},
              {"is_invite_force", Flag(invite, "forced_invite")},
              {"email_whitelist_suffix", std::move(suffixes)},
              {"is_recaptcha", Flag(verify, "enable_register_verify")},
              {"recaptcha_site_key", Text(verify, "turnstile_site_key")},
              {"app_description", Text(site, "site_desc")},
              {"app_url", Text(site, "host")},
              {"logo", Text(site, "site_logo")},
              {"tos_url", Text(site, "tos_url")},
              {"currency", Text(currency, "currency_unit")},
              {"currency_symbol", Text(currency, "currency_symbol")}};
}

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
