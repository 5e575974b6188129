/*
 * Turns the panel's JSON into plan, subscription and user records and back. Reading is lenient:
 * numbers may come as text, and most missing or unreadable fields fall back to zero or stay unset,
 * so that an incomplete answer still gives a usable record. The toJson forms use keys that
 * fromJson reads, which lets a cached copy be restored by the same code.
 */
#include "app/panel/panel_records.h"

#include <charconv>
#include <cmath>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using panel_json::OrNull;
using panel_json::TextForm;
constexpr auto Get = panel_json::Field;

// A number counts as true unless it is 0, but a text only when it is one of three words: the
// number 2 gives true, the text "2" false, and " Yes " true.
bool CoerceAllowNewPeriod(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string t = ui::Lower(ui::Trim(v.get<std::string>()));
    return t == "1" || t == "true" || t == "yes";
  }
  return false;
}

// Tells seconds from milliseconds by size. 1'700'000'000 is below the limit and becomes
// 1'700'000'000'000, while a value that already has that size is kept.
int64_t ToMillis(int64_t value) {
  int64_t magnitude = value < 0 ? -value : value;
  return magnitude >= 100'000'000'000 ? value : value * 1000;
}

}  // namespace

// Reads a whole number from a JSON number or a text, decimal or hexadecimal: " -12 " gives -12 and
// "0x1F" gives 31. Text with anything left over, such as "1.5" or "12a", gives no value.
std::optional<int64_t> panelJsonInt(const Json& value) {
  if (value.is_number()) return davive::ni(value);
  if (!value.is_string()) return std::nullopt;
  std::string t = ui::Trim(value.get<std::string>());
  if (t.empty()) return std::nullopt;
  bool negative = t[0] == '-';
  std::string_view digits(t);
  if (t[0] == '-' || t[0] == '+') digits.remove_prefix(1);
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  if (digits.empty()) return std::nullopt;
  // Parsed without a sign, which has been taken off above, so a second sign as in "--5" is
  // refused.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The magnitude may not exceed the largest int64_t, so the negation below cannot overflow. The
  // smallest int64_t written as text is therefore refused as well.
  if (ec != std::errc() || p != digits.data() + digits.size() || v > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

SubscriptionPlan SubscriptionPlan::fromJson(const Json& object) {
  SubscriptionPlan p;
  p.id = panelJsonInt(Get(object, "id")).value_or(0);
  p.name = TextForm(Get(object, "name"));
  p.monthPrice = panelJsonInt(Get(object, "month_price"));
  return p;
}

SubscriptionPlan SubscriptionPlan::empty() {
  SubscriptionPlan p;
  p.name = AppLocalizations::of().unknownPlanName();
  return p;
}

Json SubscriptionPlan::toJson() const { return Json{{"id", id}, {"name", name}, {"month_price", OrNull(monthPrice)}}; }

// The only field that can make this fail is subscribe_url, when it is neither a text nor null.
ui::Result<SubscribeInfo> SubscribeInfo::fromJson(const Json& object) {
  SubscribeInfo s;
  auto expired = panelJsonInt(Get(object, "expired_at"));
  // Zero and negative times are left unset, and isExpired() takes an unset time as no expiry.
  if (expired && *expired >= 1) s.expiredAt = expired;
  s.u = panelJsonInt(Get(object, "u")).value_or(0);
  s.d = panelJsonInt(Get(object, "d")).value_or(0);
  s.transferEnable = panelJsonInt(Get(object, "transfer_enable")).value_or(0);
  const Json& plan = Get(object, "plan");
  // Without a plan object the record gets the empty plan, whose id 0 later reads as having no
  // plan.
  s.plan = plan.is_object() ? SubscriptionPlan::fromJson(plan) : SubscriptionPlan::empty();
  const Json& url = Get(object, "subscribe_url");
  if (url.is_string()) {
    s.subscribeUrl = url.get<std::string>();
  } else if (!url.is_null()) {
    return ui::Fail(ui::Error::Format("subscribe_url is not a text"));
  }
  s.resetDay = panelJsonInt(Get(object, "reset_day"));
  s.deviceLimit = panelJsonInt(Get(object, "device_limit"));
  s.aliveIp = panelJsonInt(Get(object, "alive_ip"));
  s.allowNewPeriod = CoerceAllowNewPeriod(Get(object, "allow_new_period"));
  return s;
}

SubscribeInfo SubscribeInfo::empty() {
  SubscribeInfo s;
  s.plan = SubscriptionPlan::empty();
  return s;
}

Json SubscribeInfo::toJson() const {
  return Json{{"expired_at", OrNull(expiredAt)},
              {"u", u},
              {"d", d},
              {"transfer_enable", transferEnable},
              {"plan", plan.toJson()},
              {"subscribe_url", subscribeUrl ? Json(*subscribeUrl) : Json()},
              {"reset_day", OrNull(resetDay)},
              {"device_limit", OrNull(deviceLimit)},
              {"alive_ip", OrNull(aliveIp)},
              {"allow_new_period", allowNewPeriod}};
}

bool SubscribeInfo::isLowOrExhaustedTraffic() const {
  // Without an allowance there is nothing to run low on, and the division below needs a value
  // above zero.
  if (transferEnable <= 0) return false;
  if (isTrafficExhausted()) return true;
  // The limit is included: with 100 enabled, 10 remaining counts as low and 11 does not.
  return static_cast<double>(remainingTraffic()) / static_cast<double>(transferEnable) <= 0.1;
}

bool SubscribeInfo::isExpired(int64_t nowMillis) const {
  if (!expiredAt || *expiredAt == 0) return false;
  // Strictly earlier, so a subscription is still valid in the very millisecond it ends.
  return ToMillis(*expiredAt) < nowMillis;
}

ui::Result<SubscribeResponse> SubscribeResponse::fromJson(const Json& object) {
  const Json& data = Get(object, "data");
  // An answer without a data object is no error; it gives the empty record.
  if (!data.is_object()) return SubscribeResponse{SubscribeInfo::empty()};
  auto info = SubscribeInfo::fromJson(data);
  if (!info) return ui::Fail(std::move(info.error()));
  return SubscribeResponse{std::move(*info)};
}

UserInfo UserInfo::fromJson(const Json& object) {
  UserInfo u;
  const Json& email = Get(object, "email");
  u.email = ui::Trim(TextForm(email));
  // The search through the sign-in methods is made only when the plain field is empty; a name
  // without an @ is kept as it is.
  if (u.email.empty()) u.email = resolveUserEmailFromPanelJson(object);
  u.uuid = ui::Trim(TextForm(Get(object, "uuid")));
  u.balance = panelJsonInt(Get(object, "balance")).value_or(0);
  // The first key that is not null decides, even if its value cannot be read: "x" under
  // commission_balance gives 0 although commission holds 5.
  for (const char* key : {"commission_balance", "commissionBalance", "commission"}) {
    const Json& v = Get(object, key);
    if (v.is_null()) continue;
    u.commissionBalance = panelJsonInt(v).value_or(0);
    break;
  }
  return u;
}

Json UserInfo::toJson() const {
  return Json{{"email", email}, {"uuid", uuid}, {"balance", balance}, {"commission_balance", commissionBalance}};
}

UserInfoResponse UserInfoResponse::fromJson(const Json& object) {
  const Json& data = Get(object, "data");
  return UserInfoResponse{data.is_object() ? UserInfo::fromJson(data) : UserInfo{}};
}

// Finds the best address in steps: an email with an @, a sign-in method that looks like mail, the
// first method with any identifier, then an identifier with an @. If none fits, the email text is
// returned as it was, possibly empty.
std::string resolveUserEmailFromPanelJson(const Json& object) {
  std::string e = ui::Trim(TextForm(Get(object, "email")));
  if (e.find('@') != std::string::npos) return e;
  // A pointer, so that it can be turned to the other spelling of the key when the first is null.
  const Json* methods = &Get(object, "auth_methods");
  if (methods->is_null()) methods = &Get(object, "authMethods");
  if (methods->is_array()) {
    for (const auto& m : *methods) {
      if (!m.is_object()) continue;
      std::string type = ui::Lower(ui::Trim(TextForm(Get(m, "auth_type"))));
      std::string id = ui::Trim(TextForm(Get(m, "auth_identifier")));
      if (id.empty()) continue;
      if (type == "email" || type.find("mail") != std::string::npos || id.find('@') != std::string::npos) return id;
    }
    // A second pass, because a mail method further down the list must win over another kind that
    // comes first. With only a phone method "123" the result is "123".
    for (const auto& m : *methods) {
      if (!m.is_object()) continue;
      std::string id = ui::Trim(TextForm(Get(m, "auth_identifier")));
      if (!id.empty()) return id;
    }
  }
  std::string d = ui::Trim(TextForm(Get(object, "identifier")));
  if (d.find('@') != std::string::npos) return d;
  return e;
}

}  // namespace zelk::app
