/*
 * Turns loosely typed ppanel replies into the shapes the rest of the program expects. The envelope
 * readers first ask isOkEnvelope and then pick the list or the object out of "data", while ni and
 * truthy convert single values. The site configuration goes through a chain of lookups in which
 * the order of the listed places is the order of precedence, and ends as one flat map of 1 and 0
 * flags. The lookups hand around pointers into the caller's JSON, which must outlive them; the
 * public readers return copies.
 */
#include "app/panel/davive_adapters.h"

#include <charconv>
#include <cmath>

#include "app/common/utils/text.h"
#include "app/remoteconfig/remote_config.h"

namespace zelk::app::davive {
namespace {

using Json = ui::Json;

// Gives nullptr when the value is not an object or lacks the key, but a real pointer to a key that
// holds null, so callers must tell the two apart.
const Json* Find(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The first of the keys that is present (null counts as absent).
const Json* FirstPresent(std::initializer_list<std::pair<const Json*, const char*>> places) {
  // An object pointer may be null and is then skipped, so callers can list places in a section
  // that is absent. Just null values are passed over: an empty text or a false ends the search and
  // hides the later places.
  for (auto [object, key] : places) {
    const Json* v = object ? Find(*object, key) : nullptr;
    if (v && !v->is_null()) return v;
  }
  return nullptr;
}

// A value that is not a text is given as its JSON, so a numeric 5 reads as "5".
std::string TextOf(const Json* v) {
  if (!v || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

Json SplitSuffixes(const std::string& text) {
  Json out = Json::array();
  size_t start = 0;
  // After a separator at the very end, start equals the size; substr then gives an empty piece,
  // which is dropped, and the missing separator ends the loop. " a.com,b.org;\nc.net\r\n" gives
  // three suffixes, the empty pieces between separators being dropped too.
  while (start <= text.size()) {
    size_t end = text.find_first_of(",;\n\r", start);
    std::string piece = ui::Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!piece.empty()) out.push_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

Json EmailWhitelistSuffix(const Json& site, const Json* emailAuth) {
  // A list at the top of the site configuration wins, even an empty one, and does not need the
  // enable_domain_suffix switch.
  if (const Json* list = Find(site, "email_whitelist_suffix"); list && list->is_array()) return *list;
  if (!emailAuth) return Json::array();
  const Json* enabled = Find(*emailAuth, "enable_domain_suffix");
  if (!enabled || !truthy(*enabled)) return Json::array();
  // The first of these keys with a value decides. If that value is neither a list nor a text, the
  // result is empty and the other keys are not tried.
  const Json* value = FirstPresent({{emailAuth, "domain_suffix_list"},
                                    {emailAuth, "whitelist_suffix"},
                                    {emailAuth, "suffixes"},
                                    {emailAuth, "domains"}});
  if (!value) return Json::array();
  if (value->is_array()) return *value;
  if (value->is_string() && !ui::Trim(value->get<std::string>()).empty())
    return SplitSuffixes(value->get<std::string>());
  return Json::array();
}

// The first value present decides, also when it is false: enable_verify false hides an
// email_verify of true further down the list.
bool TruthyOfFirst(std::initializer_list<std::pair<const Json*, const char*>> places) {
  const Json* v = FirstPresent(places);
  return v && truthy(*v);
}

}  // namespace

std::optional<Json> listFromEnvelope(const Json& body) {
  if (!isOkEnvelope(body)) return std::nullopt;
  const Json* data = Find(body, "data");
  if (!data) return std::nullopt;
  if (data->is_array()) return *data;
  if (!data->is_object()) return std::nullopt;
  // The two known names go before the scan below, and their arrays are accepted whatever they
  // contain.
  for (const char* key : {"list", "announcements"}) {
    if (const Json* v = Find(*data, key); v && v->is_array()) return *v;
  }
  for (const auto& [key, value] : data->items()) {
    // An array of plain values such as {"numbers":[1,2]} is passed over, as it is unlikely to be
    // the rows. An empty array is accepted, since it has no first element to judge by, and ends
    // the search.
    if (value.is_array() && (value.empty() || value.front().is_object())) return value;
  }
  return std::nullopt;
}

std::optional<Json> mapFromEnvelope(const Json& body) {
  if (!isOkEnvelope(body)) return std::nullopt;
  const Json* data = Find(body, "data");
  if (!data || !data->is_object()) return std::nullopt;
  return *data;
}

std::optional<int64_t> ni(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned values must be tested before the integer branch, which would accept them too and turn
  // those above INT64_MAX into negative numbers.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(u));
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // Converting a double outside the range of int64_t is undefined, so the limits lie just inside
    // it (about 9.22e18). NaN and infinity are refused as well.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (value.is_string()) {
    std::string t = ui::Trim(value.get<std::string>());
    if (t.empty()) return std::nullopt;
    // from_chars does not accept a leading plus, so it is stepped over and "+5" gives 5.
    const char* begin = t.data() + (t[0] == '+' ? 1 : 0);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(begin, t.data() + t.size(), v);
    // The whole text must be used up: "1.5" stops at the point and gives none, where the number
    // 1.5 gives 1. A value too large for int64_t gives none too.
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Numbers count when they are not 0, texts just when they are one of four words, so 2 is true and
// "2" is false. Null, lists and objects are false.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    std::string t = ui::Lower(ui::Trim(value.get<std::string>()));
    return t == "1" || t == "true" || t == "yes" || t == "on";
  }
  return false;
}

std::string apiPathPrefixFromBase(const std::string& base) {
  std::string t = ui::Trim(base);
  if (t.empty()) return "";
  if (!t.starts_with("http://") && !t.starts_with("https://")) t = "https://" + t;
  size_t path = t.find('/', t.find("://") + 3);
  if (path == std::string::npos) return "";
  // Without a query or fragment the length is far too large, and substr cuts it to the end of the
  // text.
  std::string p = t.substr(path, t.find_first_of("?#", path) - path);
  p = ui::WithoutTrailingSlashes(p);
  return p == "/" ? "" : p;
}

// Turnstile needs both a site key and a type that names it; an enabled check lacking either falls
// back to the picture. So exactly one of the two flags is set when enabled, and neither otherwise.
CaptchaFlags resolveVerifyCaptchaFlags(const Json& verify, const Json& site, bool enabled) {
  CaptchaFlags flags;
  const Json* type = FirstPresent({{&verify, "captcha_type"}, {&site, "davive_captcha_type"}});
  flags.type = ui::Lower(ui::Trim(TextOf(type)));
  // The type is filled in before this return because the caller passes it on even when the check
  // is off.
  if (!enabled) return flags;
  std::string key = ui::Trim(TextOf(FirstPresent({{&verify, "turnstile_site_key"}, {&site, "turnstile_site_key"}})));
  bool turnstileType =
      flags.type.find("turnstile") != std::string::npos || flags.type.find("cloudflare") != std::string::npos;
  flags.turnstile = !key.empty() && turnstileType;
  flags.picture = !flags.turnstile;
  return flags;
}

Json siteConfigDataToLegacyCommConfig(const Json& site) {
  // Stands in for a missing section, so that lookups find nothing there. It is static because
  // references to it are kept.
  static const Json empty = Json::object();
  const Json& s = site.is_object() ? site : empty;
  const Json* auth = Find(s, "auth");
  const Json* emailAuth = auth && auth->is_object() ? Find(*auth, "email") : nullptr;
  if (emailAuth && !emailAuth->is_object()) emailAuth = nullptr;

  bool emailVerify = TruthyOfFirst({{emailAuth, "enable_verify"}, {&s, "is_email_verify"}, {&s, "email_verify"}});
  // An integer 1 here turns the check on even when enable_verify, which goes first above, says
  // false.
  if (const Json* v = Find(s, "is_email_verify"); v && v->is_number_integer() && v->get<int64_t>() == 1)
    emailVerify = true;

  bool inviteForce = false;
  // When there is an invite object it decides alone: is_invite_force is not read, even if the
  // object has neither key.
  if (const Json* invite = Find(s, "invite"); invite && invite->is_object()) {
    inviteForce = TruthyOfFirst({{invite, "forced_invite"}, {invite, "forcedInvite"}});
  } else {
    const Json* v = Find(s, "is_invite_force");
    inviteForce = v && truthy(*v);
  }

  const Json* verifyPtr = Find(s, "verify");
  const Json& verify = verifyPtr && verifyPtr->is_object() ? *verifyPtr : empty;
  // For each of the three checks the keys under "verify" go before those at the top of the site.
  bool registerOn = TruthyOfFirst({{&verify, "enable_user_register_captcha"},
                                   {&verify, "enable_register_captcha"},
                                   {&verify, "enable_register_verify"},
                                   {&s, "enable_register_verify"},
                                   {&s, "enable_register_captcha"}});
  bool loginOn = TruthyOfFirst(
      {{&verify, "enable_user_login_captcha"}, {&verify, "enable_login_verify"}, {&s, "enable_login_verify"}});
  bool resetOn = TruthyOfFirst({{&verify, "enable_user_reset_password_captcha"},
                                {&verify, "enable_reset_password_captcha"},
                                {&verify, "enable_reset_password_verify"},
                                {&s, "enable_reset_password_verify"}});
  // The three calls differ just in the switch, so the type is the same in each result.
  CaptchaFlags reg = resolveVerifyCaptchaFlags(verify, s, registerOn);
  CaptchaFlags login = resolveVerifyCaptchaFlags(verify, s, loginOn);
  CaptchaFlags reset = resolveVerifyCaptchaFlags(verify, s, resetOn);

  // The flags as 1 or 0: the pages compare them with the integer 1, as a v2board panel sends them.
  auto n = [](bool on) { return on ? 1 : 0; };
  // The picture flag for registration is written under two keys. The site key is written even when
  // no Turnstile flag is set, and is empty when the site has none.
  Json out{{"is_email_verify", n(emailVerify)},
           {"is_invite_force", n(inviteForce)},
           {"enable_register_captcha", n(reg.picture)},
           {"enable_register_local_captcha", n(reg.picture)},
           {"enable_register_turnstile", n(reg.turnstile)},
           {"enable_login_local_captcha", n(login.picture)},
           {"enable_login_turnstile", n(login.turnstile)},
           {"enable_reset_local_captcha", n(reset.picture)},
           {"enable_reset_turnstile", n(reset.turnstile)},
           {"turnstile_site_key",
            ui::Trim(TextOf(FirstPresent({{&verify, "turnstile_site_key"}, {&s, "turnstile_site_key"}})))}};
  // The key is left out, not set to an empty text, when the site names no type.
  if (!reg.type.empty()) out["davive_captcha_type"] = reg.type;
  out["email_whitelist_suffix"] = EmailWhitelistSuffix(s, emailAuth);
  return out;
}

}  // namespace zelk::app::davive
