// A ppanel reply as the panel client reads it: the envelope's list and map, the failure text,
// the tolerant readers on every value, and the site configuration reshaped into the v2board
// guest configuration, whose keys must always be there with their types, and into the
// withdrawal settings.
#include <cstdint>
#include <string>

#include "app/panel/api_service.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/withdraw_config.h"
#include "app/remoteconfig/remote_config.h"
#include "fuzz/check.h"

namespace {

using zelk::ui::Json;
namespace davive = zelk::app::davive;

void CheckLegacy(const Json& legacy) {
  ZELK_FUZZ_CHECK(legacy.is_object(), "the guest configuration is a map");
  for (const char* key : {"is_email_verify", "is_invite_force", "enable_register_captcha",
                          "enable_register_local_captcha", "enable_register_turnstile", "enable_login_local_captcha",
                          "enable_login_turnstile", "enable_reset_local_captcha", "enable_reset_turnstile"}) {
    // Presence is tested before the lookup because a const Json cannot add an absent key. A JSON
    // true does not equal 1, so the flags have to be numbers.
    ZELK_FUZZ_CHECK(legacy.contains(key) && (legacy[key] == 0 || legacy[key] == 1), "every flag is 1 or 0");
  }
  ZELK_FUZZ_CHECK(legacy["enable_register_captcha"] == legacy["enable_register_local_captcha"],
                  "the two register flags agree");
  // Both flags may be 0, which passes; only local captcha and turnstile set together for the same
  // form fail.
  for (const char* kind : {"login", "reset"}) {
    std::string k = kind;
    ZELK_FUZZ_CHECK(!(legacy["enable_" + k + "_local_captcha"] == 1 && legacy["enable_" + k + "_turnstile"] == 1),
                    "one captcha at a time");
  }
  ZELK_FUZZ_CHECK(legacy["turnstile_site_key"].is_string(), "the site key is a text");
  ZELK_FUZZ_CHECK(legacy["email_whitelist_suffix"].is_array(), "the suffixes are a list");
  // This key is optional. When present it must be a string, as get throws on other types and
  // nothing here catches that.
  if (legacy.contains("davive_captcha_type")) {
    ZELK_FUZZ_CHECK(!legacy["davive_captcha_type"].get<std::string>().empty(), "a captcha type is never empty");
  }
}

// The withdrawal settings built from a site configuration: always the symbol and a list.
void CheckWithdraw(const Json& site) {
  const Json w = davive::withdrawCompatFromSiteConfig(site);
  ZELK_FUZZ_CHECK(w.size() == 2 && w["currency_symbol"].is_string() && w["withdraw_methods"].is_array(),
                  "the symbol is a text and the methods a list");
}

// Runs the scalar readers on the value and then on its children. The root has depth 0, and a value
// at depth 9 is still read but not entered, which bounds the recursion on deeply nested input.
void Walk(const Json& value, int depth) {
  auto n = davive::ni(value);
  // n is optional, and an empty one equals neither 0 nor 1, so a boolean that does not read at all
  // fails as well.
  if (value.is_boolean()) ZELK_FUZZ_CHECK(n == (value.get<bool>() ? 1 : 0), "a boolean reads as 0 or 1");
  // Compares numbers, not spellings: were "007" read as 7, the text "7" would have to read as 7
  // too.
  if (n && value.is_string()) ZELK_FUZZ_CHECK(davive::ni(Json(std::to_string(*n))) == n, "an integer text reads back");
  (void)davive::truthy(value);
  if (depth > 8 || !value.is_structured()) return;
  for (const auto& v : value) Walk(v, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json body = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return 0;
  if (auto list = davive::listFromEnvelope(body)) {
    ZELK_FUZZ_CHECK(list->is_array(), "a list payload is a list");
    ZELK_FUZZ_CHECK(zelk::app::isOkEnvelope(body), "only good envelopes give payloads");
  }
  if (auto map = davive::mapFromEnvelope(body)) ZELK_FUZZ_CHECK(map->is_object(), "a map payload is a map");
  if (auto text = zelk::app::apiErrorFromBody(body)) ZELK_FUZZ_CHECK(!text->empty(), "a failure text is never empty");
  // The whole body is tried as a configuration, even a list or a bare number, and then its data
  // member, where an envelope would carry the real one.
  CheckLegacy(davive::siteConfigDataToLegacyCommConfig(body));
  if (body.is_object() && body.contains("data")) CheckLegacy(davive::siteConfigDataToLegacyCommConfig(body["data"]));
  CheckWithdraw(body);
  if (body.is_object() && body.contains("data")) CheckWithdraw(body["data"]);
  Walk(body, 0);
  return 0;
}
