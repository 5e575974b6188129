/*
 * Builds the plan page's fixed widgets once, in the constructor, and re-creates the cards and
 * summary rows from the state members whenever that state changes. The options are not stored:
 * `SyncSelection` and `Rebuild` both derive them anew from the plan, the subscription, the held
 * previews and the clock. `SyncSelection` first brings the chosen option in line with the new
 * options and then calls `Rebuild`, which draws only. The coroutines for previews, coupon,
 * purchase and refresh set a flag or mark, redraw, wait for the panel, clear it and redraw again.
 * A purchase ends by handing the selection and its summary amounts to the payment link.
 */
#include "app/pages/shop/plan_detail_page.h"

#include <algorithm>
#include <cstdio>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/l10n/panel_errors.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/catalogue_client.h"
#include "app/panel/davive_adapters.h"
#include "app/panel/davive_orders.h"
#include "app/panel/json_fields.h"
#include "app/panel/order_client.h"
#include "app/panel/session_auth.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"

namespace zelk::app::shop {
namespace {

// A plan's traffic: unlimited for 0; ppanel counts bytes, v2board whole gigabytes.
std::string PlanTrafficText(int64_t value, bool bytes) {
  // 53687091200 bytes give "50.00 GB", while a v2board value of 50 gives "50 GB" with no
  // conversion.
  if (value == 0) return AppLocalizations::of().unlimited();
  if (!bytes) return std::to_string(value) + " GB";
  char text[48];
  std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(value) / (1024.0 * 1024.0 * 1024.0));
  return text;
}

// True for the recurring periods and ppanel tiers. "onetime_price" and "reset_price" are left out,
// so the renewal traffic notice does not appear for them.
bool IsPeriodKey(const std::string& type) {
  for (const char* k :
       {"month_price", "quarter_price", "half_year_price", "year_price", "two_year_price", "three_year_price"}) {
    if (type == k) return true;
  }
  return type.starts_with("davive_q_");
}

}  // namespace

// `periodType` and `months` are only wishes for the first selection. They are held until
// `SyncSelection` has options to match them against, and are not consulted after that.
PlanDetailPage::PlanDetailPage(PanelAccount& account, PlanDetail plan, std::optional<std::string> periodType,
                               std::optional<int64_t> months, ShopLinks links)
    : account_(account),
      plan_(std::move(plan)),
      period_type_(std::move(periodType)),
      period_months_(months),
      links_(std::move(links)),
      root_(Gtk::Orientation::VERTICAL, 0),
      body_(Gtk::Orientation::VERTICAL, 12),
      options_box_(Gtk::Orientation::VERTICAL, 8),
      coupon_row_(Gtk::Orientation::HORIZONTAL, 8),
      bottom_(Gtk::Orientation::VERTICAL, 8),
      coupon_box_(Gtk::Orientation::HORIZONTAL, 8),
      summary_(Gtk::Orientation::VERTICAL, 6) {
  InstallShopCss();
  host_ = std::make_unique<widgets::ModalHost>(root_);
  const auto& l = AppLocalizations::of();
  root_.add_css_class("zk-shop");
  BuildPageBar(
      bar_, l.planDetail(), &back_,
      [this] {
        if (links_.close) links_.close();
      },
      &refresh_, [this] { tasks_.Spawn(Refresh()); });
  root_.append(bar_);

  auto* header = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  header->add_css_class("zk-shop-info");
  header->append(*MakeLabel(plan_.name, "zk-shop-name"));
  const std::string device = plan_.deviceLimit ? std::to_string(*plan_.deviceLimit) : l.subjectToPackageDescription();
  header->append(*MakeLabel(l.traffic() + ": " + PlanTrafficText(plan_.transferEnable, account_.api().isDavive()) +
                            "  |  " + l.device() + ":" + device));
  body_.append(*header);
  body_.append(*MakeLabel(l.selectPricePeriod(), "zk-bold"));
  options_.set_selection_mode(Gtk::SelectionMode::NONE);
  options_.set_homogeneous(true);
  options_.set_min_children_per_line(2);
  options_.set_max_children_per_line(3);
  options_.set_column_spacing(6);
  options_.set_row_spacing(6);
  body_.append(options_);
  notice_.set_wrap(true);
  notice_.set_xalign(0);
  notice_.add_css_class("zk-dim");
  body_.append(notice_);
  body_.append(*MakeLabel(l.useCoupon(), "zk-bold"));
  coupon_entry_.set_placeholder_text(l.couponCodeInput());
  coupon_entry_.set_hexpand(true);
  widgets::SetAccessibleName(coupon_entry_, l.couponCodeInput());
  // The button depends on two things, text in the field and no check under way, so typing during a
  // check must not switch it on again.
  coupon_entry_.signal_changed().connect(
      [this] { check_.set_sensitive(!checking_ && !ui::Trim(coupon_entry_.get_text().raw()).empty()); });
  // The entry stays usable during a check, so Enter asks the button's state and obeys the same
  // conditions as a click.
  coupon_entry_.signal_activate().connect([this] {
    if (check_.get_sensitive()) tasks_.Spawn(CheckCoupon());
  });
  check_.set_label(l.check());
  check_.add_css_class("zk-outlined");
  widgets::SetAccessibleName(check_, l.check());
  check_.set_sensitive(false);
  check_.signal_clicked().connect([this] { tasks_.Spawn(CheckCoupon()); });
  coupon_row_.append(coupon_entry_);
  coupon_row_.append(check_);
  body_.append(coupon_row_);
  coupon_error_.add_css_class("zk-error");
  coupon_error_.set_xalign(0);
  coupon_error_.set_visible(false);
  body_.append(coupon_error_);
  coupon_box_.add_css_class("zk-shop-note");
  coupon_box_.set_visible(false);
  body_.append(coupon_box_);
  summary_.add_css_class("zk-shop-card");
  body_.append(summary_);
  BuildPageBody(scroller_, body_);
  root_.append(scroller_);

  bottom_.set_margin_start(16);
  bottom_.set_margin_end(16);
  bottom_.set_margin_top(8);
  bottom_.set_margin_bottom(16);
  blocked_.set_text(l.planExpiredRenewBlocked());
  blocked_.set_wrap(true);
  blocked_.set_xalign(0);
  blocked_.add_css_class("zk-shop-warn");
  bottom_.append(blocked_);
  buy_.set_label(l.buyNow());
  buy_.add_css_class("zk-filled");
  widgets::SetAccessibleName(buy_, l.buyNow());
  buy_.signal_clicked().connect([this] { tasks_.Spawn(BuyNow()); });
  bottom_.append(buy_);
  root_.append(bottom_);

  // A change of the account data can add or remove the reset option, so it goes through
  // `SyncSelection` and not just `Rebuild`.
  listener_ = account_.data().listen([this] { SyncSelection(); });
  // Fetched only when no subscription is known yet. A failure is dropped without a message here,
  // and the reset card then keeps its waiting state, since that state means exactly "no
  // subscription known".
  if (!Subscription() && account_.signedIn()) {
    // The page comes in as a parameter and not as a capture: a coroutine's parameters are kept in
    // its frame, while the captures of this temporary lambda would be gone after the first
    // suspension.
    tasks_.Spawn([](PlanDetailPage* self) -> ui::Task<void> {
      auto info = co_await self->account_.subscribe().fetchSubscribeInfo(false);
      if (info) self->account_.data().updateSubscribeInfo(info->data, self->account_.nowMillis());
    }(this));
  }
  // Draws the tiers at the plan's own prices first, so the page has content before the panel
  // answers with previews.
  SyncSelection();
  if (PreviewMode()) tasks_.Spawn(LoadPreviews(std::nullopt));
}

// The listener captures `this`, so it has to be removed before the members go.
PlanDetailPage::~PlanDetailPage() { account_.data().unlisten(listener_); }

// Null means that no subscription is known, which `detailOptions` treats differently from a known
// one without a reset. Callers ask again for each use and do not keep the pointer over a wait.
const SubscribeInfo* PlanDetailPage::Subscription() const {
  const auto& info = account_.data().subscribeInfo();
  return info ? &*info : nullptr;
}

// Both conditions matter: code that runs under this test reads `*plan_.billingOptions` without a
// check of its own.
bool PlanDetailPage::PreviewMode() const {
  return account_.api().isDavive() && plan_.billingOptions && !plan_.billingOptions->empty();
}

// Null when no card of that type is shown. The button belongs to the current drawing and is
// replaced by the next `Rebuild`.
Gtk::Button* PlanDetailPage::optionButton(const std::string& type) const {
  auto it = option_buttons_.find(type);
  return it == option_buttons_.end() ? nullptr : it->second;
}

// `selected_` is a copy of an option, so it grows stale when prices or the subscription change.
// With no options at all, the selection is left alone and the default is not used up.
void PlanDetailPage::SyncSelection() {
  auto options = detailOptions({plan_, Subscription(), previews_, previewing_, account_.nowMillis()});
  if (!options.empty()) {
    if (!selected_) {
      // The default is applied once. Without this flag, a selection cleared below would be filled
      // again at the next data change, though the user had not chosen anything.
      if (!default_applied_) {
        selected_ = defaultOption(options, period_type_, period_months_);
        default_applied_ = true;
      }
    } else {
      auto same = std::find_if(options.begin(), options.end(),
                               [&](const DetailOption& o) { return o.type == selected_->type; });
      if (same == options.end()) {
        // A vanished reset leaves nothing chosen, so the user does not end up buying a period in
        // its place. Any other vanished type falls back to the first option.
        if (selected_->type == "reset_price") {
          selected_.reset();
        } else {
          selected_ = options.front();
        }
      } else {
        // Takes over the new amounts under the same type: when a preview lowers a tier from 1000
        // to 900, the summary and the order use 900.
        selected_ = *same;
      }
    }
  }
  Rebuild();
}

// Draws from the state and leaves the selection unchanged. Anything that may alter the options
// themselves should go through `SyncSelection`, or the summary would show the old copy's amounts.
void PlanDetailPage::Rebuild() {
  const auto& l = AppLocalizations::of();
  auto options = detailOptions({plan_, Subscription(), previews_, previewing_, account_.nowMillis()});
  while (Gtk::Widget* child = options_.get_first_child()) options_.remove(*child);
  // The map holds plain pointers to the cards just removed, so it is emptied along with them.
  option_buttons_.clear();
  for (const auto& o : options) {
    // Compared by type and not as whole options, since the amounts or loading marks of the copy
    // may differ from the fresh option.
    const bool chosen = selected_ && selected_->type == o.type;
    auto* card = Gtk::make_managed<Gtk::Button>();
    card->add_css_class("zk-method");
    if (chosen) card->add_css_class("zk-selected");
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    box->append(*MakeLabel((chosen ? "✓ " : "") + o.period, "zk-bold"));
    if (auto badge = tierDiscountBadge(o)) box->append(*MakeLabel(*badge, "zk-sale"));
    if (o.type == "reset_price")
      box->append(*MakeLabel(o.isLoading.value_or(false) ? l.checkingEligibility() : l.resetTraffic(), "zk-dim"));
    if (o.isPreLoading) {
      box->append(*MakeLabel(l.loading(), "zk-dim"));
    } else if (o.type == "reset_price" && o.isLoading.value_or(false)) {
      box->append(*MakeLabel(l.verifying(), "zk-dim"));
    } else {
      // With a held preview, `d` and `o.price` are both the preview's amount, so the coupon branch
      // is skipped and the tier's list price is the one struck through. Without a preview, a
      // coupon that turns 1000 into 800 shows 8.00 beside a struck 10.00.
      const int64_t d = discountedPrice(o, PreviewMode(), previews_, coupon_);
      auto* prices = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
      if (coupon_ && d != o.price) {
        prices->append(*MakeLabel(formatMoney(d), "zk-bold"));
        prices->append(*MakeLabel(formatMoney(o.price), "zk-strike zk-error"));
      } else if (o.tierListPrice && o.price < *o.tierListPrice) {
        prices->append(*MakeLabel(formatMoney(o.price), "zk-bold"));
        prices->append(*MakeLabel(formatMoney(*o.tierListPrice), "zk-strike"));
      } else {
        prices->append(*MakeLabel(formatMoney(o.price), "zk-bold"));
      }
      box->append(*prices);
    }
    card->set_child(*box);
    widgets::SetAccessibleName(*card, o.period);
    // The reset cannot be chosen until the subscription is known, because only then is it clear
    // whether it applies.
    card->set_sensitive(!(o.type == "reset_price" && o.isLoading.value_or(false)));
    // The option is captured by value, as the vector it comes from ends with this call.
    card->signal_clicked().connect([this, o] {
      selected_ = o;
      Rebuild();
    });
    options_.append(*card);
    option_buttons_[o.type] = card;
  }
  // The notice of the chosen period.
  notice_.set_visible(false);
  if (selected_) {
    if (selected_->type == "reset_price") {
      notice_.set_text(l.resetPackageNotice());
      notice_.set_visible(true);
    } else if (IsPeriodKey(selected_->type) && account_.config().current() &&
               davive::ni(panel_json::Field(account_.config().current()->document, "renewalTrafficNotice")) == 1) {
      notice_.set_text(l.renewalTrafficNotice());
      notice_.set_visible(true);
    }
  }
  // The applied coupon.
  while (Gtk::Widget* child = coupon_box_.get_first_child()) coupon_box_.remove(*child);
  coupon_box_.set_visible(coupon_.has_value());
  if (coupon_) {
    coupon_box_.append(*MakeLabel(coupon_->name, "zk-bold"));
    coupon_box_.append(*MakeLabel(l.sale() + ":" + coupon_->description(), "zk-error"));
  }
  BuildSummary();
  // Expiry depends on the clock but is looked at only when the page is drawn. The buy button does
  // not follow this label; `BuyNow` makes the test again and refuses with the same text.
  blocked_.set_visible(isPanelExpiredRenewBlocked(plan_, Subscription(), account_.nowMillis()));
  buy_.set_sensitive(selected_.has_value() && !purchasing_);
  buy_.set_label(purchasing_ ? l.loading() : l.buyNow());
}

void PlanDetailPage::BuildSummary() {
  const auto& l = AppLocalizations::of();
  while (Gtk::Widget* child = summary_.get_first_child()) summary_.remove(*child);
  // The old label went with the removed rows. The pointer stays null while nothing is selected, so
  // `payLabel()` may be called only with a selection.
  pay_label_ = nullptr;
  summary_.set_visible(selected_.has_value());
  if (!selected_) return;
  const Summary s = summaryOf(*selected_, PreviewMode(), previews_, coupon_);
  summary_.append(*MakeLabel(l.paymentTotal(), "zk-shop-name"));
  summary_.append(*MakeRow(l.packagePeriod() + ":", selected_->period, "zk-bold"));
  // Amounts are whole cents, so below 1 means no tier discount, and one price row is enough. With
  // a list price of 12000 and a price of 9000 the other branch shows 120.00 and then -30.00.
  if (s.tierDiscount < 1) {
    summary_.append(*MakeRow(l.originalPrice() + ":", formatMoney(s.price), coupon_ ? "zk-strike" : "zk-bold"));
  } else {
    summary_.append(*MakeRow(l.originalPrice() + ":", formatMoney(s.listPrice), "zk-bold"));
    summary_.append(*MakeRow(l.discountAmount() + ":", "-" + formatMoney(s.tierDiscount), "zk-error zk-bold"));
  }
  // Here the discount is worked out from the coupon itself; in preview mode the panel's figure is
  // shown instead. The two conditions exclude each other, so the coupon's amount cannot appear
  // twice.
  if (coupon_ && !PreviewMode()) {
    summary_.append(*MakeRow(l.sale() + ":", coupon_->description(), "zk-error zk-bold"));
    if (s.couponDiscount > 0)
      summary_.append(*MakeRow(l.discountAmount() + ":", "-" + formatMoney(s.couponDiscount), "zk-error"));
  }
  if (PreviewMode() && s.couponDiscount > 0) {
    summary_.append(*MakeRow(l.discountAmount() + ":", "-" + formatMoney(s.couponDiscount), "zk-error"));
  }
  if (s.fee) summary_.append(*MakeRow(l.handlingAmount(), "+" + formatMoney(*s.fee), "zk-error"));
  auto* total = MakeRow(l.amountToPay() + ":", formatMoney(s.pay), "zk-shop-big");
  // Relies on `MakeRow` putting the amount last in the row, as a `Gtk::Label`. A change of that
  // layout would make this cast wrong.
  pay_label_ = static_cast<Gtk::Label*>(total->get_last_child());
  summary_.append(*total);
}

// Without an argument the applied coupon's code is used, so a refresh keeps the coupon's prices. A
// given code takes precedence over it, and a blank one asks for previews with no coupon.
ui::Task<void> PlanDetailPage::LoadPreviews(std::optional<std::string> coupon) {
  if (!PreviewMode()) co_return;
  std::string code = ui::Trim(coupon ? *coupon : coupon_ ? coupon_->code : "");
  std::vector<int64_t> quantities;
  for (const auto& tier : *plan_.billingOptions) quantities.push_back(tier.quantity);
  // Marked before the redraw, so the tier cards show the loading text from the start.
  for (int64_t q : quantities) previewing_.insert(q);
  Rebuild();
  CatalogueClient catalogue(account_.api(), account_.davive());
  std::vector<ui::Future<ui::Result<DaviveOrderPre>>> pending;
  for (int64_t q : quantities) {
    // The requests are all started before the first is awaited, so they need not wait for one
    // another. `pending[i]` belongs to `quantities[i]`, and `catalogue` stays alive in this frame
    // until the last answer.
    pending.push_back(
        tasks_.Start(catalogue.previewDaviveOrder(plan_.id, q, code.empty() ? std::nullopt : std::optional(code))));
  }
  std::map<int64_t, DaviveOrderPre> received;
  for (size_t i = 0; i < pending.size(); ++i) {
    auto r = co_await std::move(pending[i]);
    if (r) received[quantities[i]] = *r;
  }
  // Stored together after the last answer, so a redraw in between does not mix new and old tier
  // prices.
  for (auto& [q, pre] : received) previews_[q] = pre;
  // The marks are cleared for failed requests too; otherwise those cards would show the loading
  // text for good.
  for (int64_t q : quantities) previewing_.erase(q);
  // `Rebuild` alone would not do: the selected copy must also take over the new amounts.
  SyncSelection();
}

ui::Task<void> PlanDetailPage::CheckCoupon() {
  const auto& l = AppLocalizations::of();
  // Copied before the wait, so edits made to the field meanwhile do not change which code is
  // applied.
  const std::string code = ui::Trim(coupon_entry_.get_text().raw());
  if (code.empty()) {
    coupon_error_.set_text(l.couponCodeInput());
    coupon_error_.set_visible(true);
    co_return;
  }
  if (checking_) co_return;
  checking_ = true;
  check_.set_sensitive(false);
  check_.set_label(l.loading());
  coupon_error_.set_visible(false);
  // The previous coupon is dropped before the new code is known to be good, so a failed check
  // leaves none applied.
  coupon_.reset();
  Rebuild();
  CatalogueClient catalogue(account_.api(), account_.davive());
  auto checked = co_await catalogue.checkCoupon(code, plan_.id);
  checking_ = false;
  check_.set_label(l.check());
  // Worked out again from the field, which may have been emptied or filled while the check ran.
  check_.set_sensitive(!ui::Trim(coupon_entry_.get_text().raw()).empty());
  if (!checked) {
    coupon_error_.set_text(l.checkCouponFailed());
    coupon_error_.set_visible(true);
    Rebuild();
    co_return;
  }
  coupon_ = Coupon::fromJson(*checked, code);
  Rebuild();
  if (PreviewMode()) {
    co_await LoadPreviews(code);
    // A preview the panel refused for this coupon leaves no discounted tier: the coupon is
    // not applied then.
    bool any = false;
    for (const auto& tier : *plan_.billingOptions) any = any || previews_.contains(tier.quantity);
    if (!any) {
      coupon_.reset();
      coupon_error_.set_text(l.checkCouponFailed());
      coupon_error_.set_visible(true);
      Rebuild();
    }
  }
}

ui::Task<void> PlanDetailPage::BuyNow() {
  const auto& l = AppLocalizations::of();
  // The flag is set before the first wait, so a second click during an order creates no second
  // one.
  if (!selected_ || purchasing_) co_return;
  if (isPanelExpiredRenewBlocked(plan_, Subscription(), account_.nowMillis())) {
    globalState().showNotifier(l.planExpiredRenewBlocked());
    co_return;
  }
  purchasing_ = true;
  Rebuild();
  // The option and its amounts are fixed here. Cards can still be pressed while the order is being
  // created, and that must not change what is handed to the payment page.
  const DetailOption option = *selected_;
  const Summary s = summaryOf(option, PreviewMode(), previews_, coupon_);
  PaymentArgs args;
  args.planId = plan_.id;
  args.period = option.type;
  args.quantity = daviveQuantityOf(option);
  if (coupon_) args.couponCode = coupon_->code;
  args.originalAmount = s.listPrice;
  args.payAmount = s.pay;
  // A ppanel reset has no quantity to buy with a method: its order is placed here as well.
  if (!account_.api().isDavive() || option.type == "reset_price") {
    OrderClient orders(account_.api(), account_.davive());
    auto trade = co_await orders.createOrder(plan_.id, option.type, args.couponCode);
    if (!trade) {
      purchasing_ = false;
      Rebuild();
      // An ended session leads to the login page and shows no order error.
      if (isSessionInvalidApiError(trade.error())) {
        co_await account_.session().navigateToLoginAfterSessionExpired();
        co_return;
      }
      // The pending-order test reads the localized message, not the panel's raw text, so a changed
      // translation can affect whether the orders page opens.
      const std::string message = localizePanelOrderMessage(shownError(trade.error().Message()));
      globalState().showNotifier(message);
      if (messageIndicatesPendingOrder(message) && links_.openOrders) links_.openOrders();
      co_return;
    }
    args.orderNo = *trade;
  }
  // Cleared before the payment page opens, so this page can be used again on return.
  purchasing_ = false;
  Rebuild();
  if (links_.openPayment) links_.openPayment(std::move(args));
}

ui::Task<void> PlanDetailPage::Refresh() {
  const auto& l = AppLocalizations::of();
  if (refreshing_ || purchasing_ || checking_) co_return;
  // Measured from the last success only: `last_refresh_` is not set after a failure, so the user
  // may try again at once.
  if (RefreshTooSoon(last_refresh_)) co_return;
  refreshing_ = true;
  refresh_.set_sensitive(false);
  auto info = co_await account_.subscribe().fetchSubscribeInfo(false);
  if (info) account_.data().updateSubscribeInfo(info->data, account_.nowMillis());
  // Runs even when the subscription request failed; that error is reported afterwards, once the
  // button works again.
  if (PreviewMode()) co_await LoadPreviews(std::nullopt);
  refreshing_ = false;
  refresh_.set_sensitive(true);
  if (!info) {
    globalState().showNotifier(l.refreshFailed(shownError(info.error().Message())));
    co_return;
  }
  last_refresh_ = std::chrono::steady_clock::now();
  globalState().showNotifier(l.refreshSuccess());
}

}  // namespace zelk::app::shop
