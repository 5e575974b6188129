/*
 * Turns ppanel order, purchase and payment-method JSON into the shapes the v2board side uses. The
 * main path is orderRowToLegacyOrderJson: it reads fields with fallbacks, maps the status number,
 * asks orderTypeToPeriod for the period and hands a nested "subscribe" object to
 * subscribeRowToLegacyPlanJson. Refusals found by orderNoFromResponse go through
 * localizePanelOrderMessage. The text "davive_q_<n>" is written by daviveQuantityToPeriodType and
 * parsed by davivePeriodTypeToQuantity, so a change of prefix must reach both.
 */
#include "app/panel/davive_orders.h"

#include <charconv>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_plans.h"
#include "app/panel/json_fields.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using panel_json::OrNull;
using panel_json::TextForm;

bool Has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The first key whose value is there (null counts as absent).
const Json& FirstOf(const Json& row, const char* a, const char* b) {
  const Json& first = panel_json::Field(row, a);
  return first.is_null() ? panel_json::Field(row, b) : first;
}

}  // namespace

std::string localizePanelOrderMessage(const std::string& text) {
  std::string t = ui::Trim(text);
  // The prefix is ten characters long, and the second trim drops the blank behind it. A text that
  // is only the prefix becomes empty and returns on the next line.
  if (t.starts_with("Exception:")) t = ui::Trim(t.substr(10));
  if (t.empty()) return t;
  const auto& l = AppLocalizations::of();
  // Only the English phrases are compared in lower case; the Chinese ones are searched in the text
  // as it came.
  const std::string lower = ui::Lower(t);
  const bool cannotRenew = Has(t, "无法续费") || Has(t, "不能续费") || Has(t, "不可续费") ||
                           Has(lower, "cannot be renewed") || Has(lower, "can not be renewed") ||
                           Has(lower, "cannot renew") || Has(lower, "not renewable");
  // This test must precede the plain renewal refusal, because an expired plan's text satisfies
  // both. "expired" without a renewal phrase does not select this message.
  if (cannotRenew && (Has(t, "过期") || Has(lower, "expired"))) return l.planExpiredRenewBlocked();
  if (cannotRenew) return l.planCannotRenewBlocked();
  if (Has(t, "售罄") || Has(lower, "sold out")) return l.planSoldOutBlocked();
  if (Has(t, "订阅计划不存在")) return l.subscriptionPlanNotExist();
  return t;
}

namespace davive {

std::string orderTypeToPeriod(int64_t type, std::optional<int64_t> quantity) {
  const int64_t q = quantity.value_or(0);
  if (type == 1 || type == 2) {
    // A quantity hides the type: a purchase and a renewal of 3 units both give "davive_q_3". The
    // two names below appear only when the quantity is missing or under 1.
    if (q > 0) return daviveQuantityToPeriodType(q);
    return type == 2 ? "davive_renew" : "davive_new";
  }
  if (type == 3) return "reset_price";
  if (type == 4) return "davive_recharge";
  return q >= 1 ? daviveQuantityToPeriodType(q) : "";
}

std::optional<int64_t> davivePeriodTypeToQuantity(const std::string& period) {
  if (!period.starts_with("davive_q_")) return std::nullopt;
  // Nine is the length of "davive_q_", checked just above.
  const std::string rest = period.substr(9);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The whole remainder must parse as a positive number: "davive_q_" is empty, "davive_q_12x"
  // stops early, "davive_q_0" is not positive, and a number too large for int64_t sets ec.
  if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size() || n <= 0) return std::nullopt;
  return n;
}

std::optional<int64_t> periodTypeToQuantity(const std::string& period) {
  // The two forms count different things: "davive_q_2" gives 2 billing units whatever their
  // length, while "year_price" gives 12 months.
  if (auto q = davivePeriodTypeToQuantity(period)) return q;
  static const std::pair<const char*, int64_t> kPeriods[] = {{"month_price", 1},     {"quarter_price", 3},
                                                             {"half_year_price", 6}, {"year_price", 12},
                                                             {"two_year_price", 24}, {"three_year_price", 36}};
  for (auto [name, months] : kPeriods) {
    if (period == name) return months;
  }
  return std::nullopt;
}

std::string orderPaymentFieldValue(int64_t id) { return std::to_string(id); }

Json orderRowToLegacyOrderJson(const Json& row) {
  const Json& payment = panel_json::Field(row, "payment");
  const int64_t type = ni(panel_json::Field(row, "type")).value_or(0);
  std::string tradeNo = ui::Trim(TextForm(panel_json::Field(row, "trade_no")));
  const std::string orderNo = ui::Trim(TextForm(panel_json::Field(row, "order_no")));
  const bool hasTrade = !tradeNo.empty();
  // The id inside the payment object wins; the row's own "payment_id" is read only when that
  // object or its id is missing.
  std::optional<int64_t> paymentId = payment.is_object() ? ni(panel_json::Field(payment, "id")) : std::nullopt;
  if (!paymentId) paymentId = ni(panel_json::Field(row, "payment_id"));
  std::optional<int64_t> discount = ni(panel_json::Field(row, "coupon_discount"));
  if (!discount) discount = ni(panel_json::Field(row, "discount_amount"));
  int64_t status = 0;
  // The two numberings differ: 2 becomes 1, 3 and 4 both become 2, and 5 becomes 3. A missing,
  // unreadable or other value becomes 0, so after this step 3 and 4 can no longer be told apart.
  switch (ni(panel_json::Field(row, "status")).value_or(0)) {
    case 2:
      status = 1;
      break;
    case 3:
    case 4:
      status = 2;
      break;
    case 5:
      status = 3;
      break;
    default:
      status = 0;
  }
  // Stays JSON null unless the payment object or the row names a method.
  Json paymentMethod;
  if (payment.is_object() && !FirstOf(payment, "name", "platform").is_null()) {
    paymentMethod = TextForm(FirstOf(payment, "name", "platform"));
  } else if (!panel_json::Field(row, "method").is_null()) {
    paymentMethod = TextForm(panel_json::Field(row, "method"));
  }
  const Json& checkout = panel_json::Field(row, "checkout_url");
  const Json& subscribe = panel_json::Field(row, "subscribe");
  // Without a nested plan, a placeholder with an empty name carries the plan id, so "plan" is an
  // object for such orders too.
  Json plan = subscribe.is_object() ? subscribeRowToLegacyPlanJson(subscribe)
                                    : Json{{"id", ni(FirstOf(row, "subscribe_id", "plan_id")).value_or(0)},
                                           {"group_id", 0},
                                           {"transfer_enable", 0},
                                           {"name", ""},
                                           {"show", 1},
                                           {"renew", 1},
                                           {"created_at", 0},
                                           {"updated_at", 0}};
  Json o = Json::object();
  o["id"] = OrNull(ni(panel_json::Field(row, "id")));
  o["invite_user_id"] = OrNull(ni(panel_json::Field(row, "invite_user_id")));
  o["user_id"] = OrNull(ni(panel_json::Field(row, "user_id")));
  o["plan_id"] = ni(FirstOf(row, "subscribe_id", "plan_id")).value_or(0);
  o["coupon_id"] = OrNull(ni(panel_json::Field(row, "coupon_id")));
  o["payment_id"] = OrNull(paymentId);
  o["type"] = type;
  o["period"] = orderTypeToPeriod(type, ni(panel_json::Field(row, "quantity")));
  // "trade_no" falls back to the order number, but "callback_no" does not: it is null until the
  // row has a trade number, which keeps the two cases distinguishable.
  o["trade_no"] = hasTrade ? tradeNo : orderNo;
  o["callback_no"] = hasTrade ? Json(tradeNo) : Json();
  o["total_amount"] = ni(FirstOf(row, "amount", "total_amount")).value_or(0);
  o["handling_amount"] = OrNull(ni(FirstOf(row, "fee_amount", "handling_amount")));
  o["discount_amount"] = OrNull(discount);
  o["status"] = status;
  o["commission_status"] = ni(panel_json::Field(row, "commission_status")).value_or(0);
  o["commission_balance"] = ni(FirstOf(row, "commission", "commission_balance")).value_or(0);
  o["paid_at"] = OrNull(ni(panel_json::Field(row, "paid_at")));
  o["created_at"] = ni(panel_json::Field(row, "created_at")).value_or(0);
  o["updated_at"] = ni(panel_json::Field(row, "updated_at")).value_or(0);
  o["plan"] = std::move(plan);
  o["payment_method"] = std::move(paymentMethod);
  o["payment_url"] = checkout.is_null() ? Json() : Json(TextForm(checkout));
  return o;
}

ui::Result<std::string> orderNoFromResponse(int64_t status, const Json& body) {
  if (body.is_object()) {
    const std::string message = TextForm(FirstOf(body, "message", "msg"));
    const Json& data = panel_json::Field(body, "data");
    // A message means refusal when the data is null, absent or false, whatever the HTTP status:
    // 200 with "sold out" and null data fails with the localised text. A message beside other data
    // does not decide the outcome.
    if (!message.empty() && (data.is_null() || data == Json(false))) {
      return ui::Fail(ui::Error::State(localizePanelOrderMessage(message)));
    }
    if (status == 200 && !data.is_null()) {
      if (data.is_object()) {
        std::string no = TextForm(panel_json::Field(data, "order_no"));
        if (!no.empty()) return no;
      }
      // Data may itself be the order number. The text "null" is refused here so that it cannot
      // pass for one.
      std::string text = TextForm(data);
      if (!text.empty() && text != "null") return text;
    }
  }
  return ui::Fail(ui::Error::State(AppLocalizations::of().createOrderFailedServerError()));
}

Json normalizeDavivePaymentMethodRow(const Json& row) {
  Json out = row.is_object() ? row : Json::object();
  const Json& payment = panel_json::Field(out, "payment");
  // A "payment" that is already filled in is kept; "platform" replaces only a missing, null or
  // exactly empty one.
  if (payment.is_null() || payment == Json("")) {
    const std::string platform = TextForm(panel_json::Field(out, "platform"));
    if (!platform.empty()) out["payment"] = platform;
  }
  // Only a string can be blank here, so an icon of another type stays in the row.
  if (const Json& icon = panel_json::Field(out, "icon"); icon.is_string() && ui::Trim(icon.get<std::string>()).empty())
    out.erase("icon");
  // An existing v2board fee field has priority. The value is copied in text form and the ppanel
  // key stays in the row beside it; the fixed fee below follows the same rule.
  if (panel_json::Field(out, "handling_fee_percent").is_null() && !panel_json::Field(out, "fee_percent").is_null()) {
    out["handling_fee_percent"] = TextForm(out["fee_percent"]);
  }
  if (panel_json::Field(out, "handling_fee_fixed").is_null() && !panel_json::Field(out, "fee_amount").is_null()) {
    out["handling_fee_fixed"] = TextForm(out["fee_amount"]);
  }
  return out;
}

}  // namespace davive
}  // namespace zelk::app
