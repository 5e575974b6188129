/*
 * Reads and writes the order list and reads payment methods, with two degrees of strictness. For
 * orders, null or absent means none, but a value of the wrong kind is an error that travels from
 * the field helpers through Order::fromJson to OrderResponse::fromJson and ends the whole read.
 * Payment methods are more lenient: only a wrong name or payment fails them, while ids and fees
 * are converted. Writing an order and reading it again gives an equal order, since empty optionals
 * are written as null.
 */
#include "app/panel/order_records.h"

#include <cmath>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/json_fields.h"
#include "app/panel/order_json.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using panel_json::OrNull;

ui::Error OrderFieldError(const std::string& key) {
  return ui::Error::Format("an order's " + key + " has the wrong type");
}

// A JSON number truncated toward zero; null and absent are none; anything else fails.
ui::Result<std::optional<int64_t>> StrictInt(const Json& object, const char* key) {
  const Json& v = panel_json::Field(object, key);
  if (v.is_null()) return std::optional<int64_t>();
  if (v.is_number_integer() || v.is_number_unsigned()) return std::optional<int64_t>(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // A number beyond the range fails the order here and is not treated as missing. The limit
    // stays just under 2^63, as casting a larger double to int64_t is undefined.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return ui::Fail(OrderFieldError(key));
    return std::optional<int64_t>(static_cast<int64_t>(d));
  }
  return ui::Fail(OrderFieldError(key));
}

// Null and absent are none, but a number is not converted: a trade number sent as 5 fails the
// order.
ui::Result<std::optional<std::string>> StrictText(const Json& object, const char* key) {
  const Json& v = panel_json::Field(object, key);
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return ui::Fail(OrderFieldError(key));
  return std::optional<std::string>(v.get<std::string>());
}

// An order in the list always holds a plan, so one sent without it gets this named but otherwise
// default plan.
Plan PlaceholderPlan() {
  Plan p;
  p.name = AppLocalizations::of().unknownPlanName();
  return p;
}

}  // namespace

ui::Result<Order> Order::fromJson(const Json& object) {
  if (!object.is_object()) return ui::Fail(ui::Error::Format("an order is not an object"));
  Order o;
  // Each row sets exactly one of the two pointers: "optional" keeps none as none, "required" turns
  // it into 0. A new number needs a row in this table and a line where the order is written, or it
  // is lost in a round trip.
  struct IntField {
    const char* key;
    std::optional<int64_t>* optional;
    int64_t* required;
  };
  const IntField ints[] = {
      {"invite_user_id", &o.inviteUserId, nullptr},
      {"plan_id", nullptr, &o.planId},
      {"coupon_id", &o.couponId, nullptr},
      {"payment_id", &o.paymentId, nullptr},
      {"type", nullptr, &o.type},
      {"total_amount", nullptr, &o.totalAmount},
      {"handling_amount", &o.handlingAmount, nullptr},
      {"discount_amount", &o.discountAmount, nullptr},
      {"surplus_amount", &o.surplusAmount, nullptr},
      {"refund_amount", &o.refundAmount, nullptr},
      {"balance_amount", &o.balanceAmount, nullptr},
      {"status", nullptr, &o.status},
      {"commission_status", nullptr, &o.commissionStatus},
      {"commission_balance", nullptr, &o.commissionBalance},
      {"actual_commission_balance", &o.actualCommissionBalance, nullptr},
      {"paid_at", &o.paidAt, nullptr},
      {"created_at", nullptr, &o.createdAt},
      {"updated_at", nullptr, &o.updatedAt},
  };
  for (const auto& f : ints) {
    auto v = StrictInt(object, f.key);
    // The first bad field in table order ends the read, and its key is in the error's text.
    if (!v) return ui::Fail(std::move(v.error()));
    if (f.optional) *f.optional = *v;
    if (f.required) *f.required = v->value_or(0);
  }
  auto period = StrictText(object, "period");
  auto tradeNo = StrictText(object, "trade_no");
  auto callbackNo = StrictText(object, "callback_no");
  // When several of these texts are wrong, the error names the first in the order period,
  // trade_no, callback_no.
  if (!period || !tradeNo || !callbackNo)
    return ui::Fail(OrderFieldError(!period ? "period" : !tradeNo ? "trade_no" : "callback_no"));
  o.period = period->value_or("");
  o.tradeNo = tradeNo->value_or("");
  o.callbackNo = *callbackNo;
  // Null or absent stays none; an empty array becomes an empty list, and the two are written back
  // differently.
  if (const Json& ids = panel_json::Field(object, "surplus_order_ids"); !ids.is_null()) {
    if (!ids.is_array()) return ui::Fail(OrderFieldError("surplus_order_ids"));
    std::vector<int64_t> list;
    for (const auto& id : ids) {
      // One text or boolean among the ids fails the order; entries are not skipped as in the order
      // detail.
      if (!id.is_number()) return ui::Fail(OrderFieldError("surplus_order_ids"));
      // Fractions are cut toward zero, so 2.7 becomes 2.
      list.push_back(id.is_number_float() ? static_cast<int64_t>(std::trunc(id.get<double>())) : id.get<int64_t>());
    }
    o.surplusOrderIds = std::move(list);
  }
  const Json& plan = panel_json::Field(object, "plan");
  if (plan.is_null()) {
    o.plan = PlaceholderPlan();
  } else {
    if (!plan.is_object()) return ui::Fail(OrderFieldError("plan"));
    auto p = Plan::fromJson(plan);
    // A plan that is there but cannot be read fails the order with the plan's own error; the
    // placeholder is not used for it.
    if (!p) return ui::Fail(std::move(p.error()));
    o.plan = std::move(*p);
  }
  return o;
}

Json Order::toJson() const {
  Json j = Json::object();
  // Written first because WriteOrderFields begins at "plan_id" and the keys keep their order.
  j["invite_user_id"] = OrNull(inviteUserId);
  WriteOrderFields(*this, j);
  j["plan"] = plan.toJson();
  return j;
}

ui::Result<OrderResponse> OrderResponse::fromJson(const Json& object) {
  const Json& data = panel_json::Field(object, "data");
  // An absent "data" fails here as well, while an empty array is a valid answer with no orders.
  if (!data.is_array()) return ui::Fail(ui::Error::Format("the orders are not a list"));
  OrderResponse r;
  for (const auto& row : data) {
    if (!row.is_object()) return ui::Fail(ui::Error::Format("an order is not an object"));
    auto order = Order::fromJson(row);
    if (!order) return ui::Fail(std::move(order.error()));
    r.data.push_back(std::move(*order));
  }
  return r;
}

Json OrderResponse::toJson() const {
  Json list = Json::array();
  for (const auto& o : data) list.push_back(o.toJson());
  return Json{{"data", std::move(list)}};
}

std::optional<int64_t> paymentSafeParseInt(const Json& value) {
  // Booleans are ruled out before the general parser sees them, so true cannot come out as a
  // number.
  return value.is_boolean() ? std::nullopt : davive::ni(value);
}

ui::Result<PaymentMethod> PaymentMethod::fromJson(const Json& object) {
  if (!object.is_object()) return ui::Fail(ui::Error::Format("a payment method is not an object"));
  PaymentMethod m;
  // An unreadable id becomes 0 and does not fail the method.
  m.id = paymentSafeParseInt(panel_json::Field(object, "id")).value_or(0);
  for (auto [key, target] : {std::pair{"name", &m.name}, std::pair{"payment", &m.payment}}) {
    const Json& v = panel_json::Field(object, key);
    // Null or absent leaves the empty text the record starts with.
    if (v.is_null()) continue;
    if (!v.is_string()) return ui::Fail(ui::Error::Format(std::string("a payment method's ") + key + " is not a text"));
    *target = v.get<std::string>();
  }
  // Fees may come as numbers or as texts; both end as text, and only null or absent gives none.
  auto textOf = [&](const char* key) -> std::optional<std::string> {
    const Json& v = panel_json::Field(object, key);
    if (v.is_null()) return std::nullopt;
    return panel_json::TextForm(v);
  };
  m.icon = textOf("icon");
  m.handlingFeeFixed = textOf("handling_fee_fixed");
  m.handlingFeePercent = textOf("handling_fee_percent");
  return m;
}

}  // namespace zelk::app
