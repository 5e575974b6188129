/*
 * Turns a panel's loosely typed registration settings into one provider, its site key and a score
 * threshold. The settings are tried from specific to general: the register switches first, then
 * the general captcha flags with their type word, and last whichever key is present. A provider
 * that needs a key is returned only with a non-empty one.
 */
#include "app/panel/register_captcha.h"

#include <algorithm>
#include <cstdlib>

#include "app/common/utils/text.h"
#include "app/panel/account_forms.h"

namespace zelk::app {
namespace {

using ui::Json;

const Json* Find(const Json& settings, const char* key) {
  auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

std::string TextOf(const Json* value) {
  if (!value || value->is_null()) return "";
  return ui::Trim(value->is_string() ? value->get<std::string>() : value->dump());
}

// A JSON number passes unclamped, but a text is clamped: "1.7" gives 1.0. The whole text must
// parse, so "0.7x" gives 0.5.
double ScoreThreshold(const Json* value) {
  if (!value || value->is_null()) return 0.5;
  if (value->is_number()) return value->get<double>();  // as it is, even out of range
  const std::string text = TextOf(value);
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return 0.5;
  return std::clamp(parsed, 0.0, 1.0);
}

}  // namespace

RegisterCaptchaConfig resolveRegisterCaptcha(const Json& settings) {
  using P = RegisterCaptchaProvider;
  const RegisterCaptchaConfig none, local{P::localImage, "", 0.5};
  if (!settings.is_object()) return none;
  const std::string turnstileKey = TextOf(Find(settings, "turnstile_site_key"));
  // The switch without a key does not end the search; the checks below still get their turn.
  if (panelFlagEnabled(settings, "enable_register_turnstile") && !turnstileKey.empty())
    return {P::turnstile, turnstileKey, 0.5};
  if (panelFlagEnabled(settings, "enable_register_local_captcha") ||
      panelFlagEnabled(settings, "enable_register_captcha"))
    return local;
  if (!panelFlagEnabled(settings, "is_captcha") && !panelFlagEnabled(settings, "is_recaptcha")) return none;
  const Json* typeValue = Find(settings, "captcha_type");
  if (!typeValue || typeValue->is_null()) typeValue = Find(settings, "davive_captcha_type");
  const std::string type = ui::Lower(TextOf(typeValue));
  const std::string v2 = TextOf(Find(settings, "recaptcha_site_key"));
  const std::string v3 = TextOf(Find(settings, "recaptcha_v3_site_key"));
  const double score = ScoreThreshold(Find(settings, "recaptcha_v3_score_threshold"));
  auto has = [&type](const char* word) { return type.find(word) != std::string::npos; };
  if (has("turnstile") || has("cloudflare")) {
    if (!turnstileKey.empty()) return {P::turnstile, turnstileKey, 0.5};
    // The type word decides the provider, not the name of the field the key was found in.
    if (!v2.empty()) return {P::turnstile, v2, 0.5};
    return none;
  }
  // Tested before the plain words, because "recaptcha_v3" also contains "recaptcha" and would
  // otherwise end as v2 when a v2 key is present.
  if (has("v3")) {
    if (!v3.empty()) return {P::recaptchaV3, v3, score};
    if (!v2.empty()) return {P::recaptchaV3, v2, score};
    return none;
  }
  // A type that matches no known word, such as "image", asks for nothing, while an empty one goes
  // on to the keys.
  if (!type.empty() && !has("recaptcha") && !has("google")) return none;
  if (!v2.empty()) return {P::recaptchaV2, v2, 0.5};
  if (!turnstileKey.empty()) return {P::turnstile, turnstileKey, 0.5};
  if (!v3.empty()) return {P::recaptchaV3, v3, score};
  return none;
}

}  // namespace zelk::app
