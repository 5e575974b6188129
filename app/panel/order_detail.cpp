/*
 * Reads one order's JSON into a record, writes it back, and picks the localized text of a status.
 * Nearly all numbers pass through one helper that yields none for what it cannot read; a required
 * field then becomes 0 and an optional one stays empty. A plan that cannot be read is left out in
 * the same spirit, so a payment page still gets its order. Writing shares WriteOrderFields with
 * the order list, which keeps both forms under the same keys.
 */
#include "app/panel/order_detail.h"

#include <cmath>

#include "app/l10n/l10n.h"
#include "app/panel/json_fields.h"
#include "app/panel/order_json.h"

namespace zelk::app {
namespace {

using Json = ui::Json;
using panel_json::OrNull;

// null: none; integers as they are; other numbers truncated; texts parsed whole; else none.
std::optional<int64_t> DetailIntOrNone(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // The limit lies just under 2^63, about 9.22e18, because casting a double outside the range of
    // int64_t is undefined. Infinities and NaN end here too.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    size_t used = 0;
    try {
      // stoll throws when there are no digits or the number overflows, and both end as none. It
      // stops at the first character it cannot use, so "12" gives 12, but "12.5" uses only 2 of 4
      // characters and is refused.
      long long n = std::stoll(s, &used);
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// A value that is no text keeps its JSON spelling, so a callback number sent as 5 reads as "5". An
// empty text stays an empty text and is not turned into none.
std::optional<std::string> DetailTextOrNone(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

ui::Error DetailFieldError(const char* key) {
  return ui::Error::Format(std::string("an order's ") + key + " is no text");
}

}  // namespace

std::string orderStatusText(int64_t status) {
  const auto& l = AppLocalizations::of();
  switch (status) {
    case kOrderWaiting:
      return l.waitingPayment();
    case kOrderOpening:
      return l.openingService();
    case kOrderCancelled:
      return l.canceled();
    case kOrderCompleted:
      return l.completed();
    case kOrderDeducted:
      return l.deduction();
    default:
      return l.unknownStatus();
  }
}

ui::Result<OrderDetail> OrderDetail::fromJson(const Json& object) {
  if (!object.is_object()) return ui::Fail(ui::Error::Format("an order is not an object"));
  OrderDetail o;
  auto f = [&](const char* key) -> const Json& { return panel_json::Field(object, key); };
  // After this an absent or unreadable number can no longer be told from a real 0.
  auto req = [&](const char* key) { return DetailIntOrNone(f(key)).value_or(0); };
  o.id = req("id");
  o.inviteUserId = DetailIntOrNone(f("invite_user_id"));
  o.userId = req("user_id");
  o.planId = req("plan_id");
  o.couponId = DetailIntOrNone(f("coupon_id"));
  o.paymentId = DetailIntOrNone(f("payment_id"));
  o.type = req("type");
  // Null and absent give an empty text here.
  for (auto [key, out] : {std::pair{"period", &o.period}, std::pair{"trade_no", &o.tradeNo}}) {
    const Json& v = f(key);
    if (!v.is_null() && !v.is_string()) return ui::Fail(DetailFieldError(key));
    *out = v.is_string() ? v.get<std::string>() : "";
  }
  o.callbackNo = DetailTextOrNone(f("callback_no"));
  o.totalAmount = req("total_amount");
  o.handlingAmount = DetailIntOrNone(f("handling_amount"));
  o.discountAmount = DetailIntOrNone(f("discount_amount"));
  o.surplusAmount = DetailIntOrNone(f("surplus_amount"));
  o.refundAmount = DetailIntOrNone(f("refund_amount"));
  o.balanceAmount = DetailIntOrNone(f("balance_amount"));
  // A value that is no array leaves the field none, while an empty array gives an empty list.
  // Unreadable entries are skipped: [1,"2","x"] becomes 1 and 2.
  if (const Json& ids = f("surplus_order_ids"); ids.is_array()) {
    std::vector<int64_t> list;
    for (const auto& id : ids) {
      if (auto n = DetailIntOrNone(id)) list.push_back(*n);
    }
    o.surplusOrderIds = std::move(list);
  }
  o.status = req("status");
  o.commissionStatus = req("commission_status");
  o.commissionBalance = req("commission_balance");
  o.actualCommissionBalance = DetailIntOrNone(f("actual_commission_balance"));
  o.paidAt = DetailIntOrNone(f("paid_at"));
  o.createdAt = req("created_at");
  o.updatedAt = req("updated_at");
  if (const Json& plan = f("plan"); plan.is_object()) {
    // A failed plan is dropped without failing the order, unlike in the order list's reader.
    if (auto p = Plan::fromJson(plan)) o.plan = std::move(*p);
  }
  o.tryOutPlanId = req("try_out_plan_id");
  o.paymentMethod = DetailTextOrNone(f("payment_method"));
  o.paymentUrl = DetailTextOrNone(f("payment_url"));
  return o;
}

Json OrderDetail::toJson() const {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json j = Json::object();
  j["id"] = id;
  j["invite_user_id"] = OrNull(inviteUserId);
  j["user_id"] = userId;
  // Called between "user_id" and "plan" because the JSON keeps the order in which its keys are
  // written.
  WriteOrderFields(*this, j);
  j["plan"] = plan ? plan->toJson() : Json();
  j["try_out_plan_id"] = tryOutPlanId;
  j["payment_method"] = text(paymentMethod);
  j["payment_url"] = text(paymentUrl);
  return j;
}

}  // namespace zelk::app
