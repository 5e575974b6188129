#include "app/pages/shop/recharge_page.h"

#include <glibmm/main.h>

#include <cmath>
#include <cstdlib>

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/shop/checkout_runner.h"
#include "app/pages/shop/payment_method_icon.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/order_client.h"
#include "app/panel/payment_client.h"
#include "app/panel/session_auth.h"
#include "app/panel/shop_money.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"

namespace zelk::app::shop {

std::optional<int64_t> parseAmountCents(const std::string& text) {
  const std::string t = ui::Trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v) || v <= 0 || v >= 9e16) return std::nullopt;
  return static_cast<int64_t>(std::round(v * 100));
}

RechargePage::RechargePage(PanelAccount& account, ShopLinks links)
    : account_(account),
      links_(std::move(links)),
      root_(Gtk::Orientation::VERTICAL, 0),
      bar_(Gtk::Orientation::HORIZONTAL, 8),
      body_(Gtk::Orientation::VERTICAL, 12),
      summary_(Gtk::Orientation::VERTICAL, 6) {
  InstallShopCss();
  host_ = std::make_unique<widgets::ModalHost>(root_);
  const auto& l = AppLocalizations::of();
  root_.add_css_class("zk-shop");
  BuildPageBar(
      bar_, l.balanceRecharge(), &back_,
      [this] {
        if (links_.close) links_.close();
      },
      nullptr, nullptr);
  root_.append(bar_);
  BuildPageBody(scroller_, body_);
  root_.append(scroller_);
  summary_.set_margin_start(16);
  summary_.set_margin_end(16);
  summary_.set_margin_bottom(16);
  root_.append(summary_);
  amount_.set_placeholder_text(l.enterRechargeAmount());
  amount_.set_input_purpose(Gtk::InputPurpose::NUMBER);
  widgets::SetAccessibleName(amount_, l.rechargeAmount());
  // Digits with at most one point and two decimals.
  amount_.signal_changed().connect([this] {
    const std::string t = amount_.get_text().raw();
    std::string kept;
    bool point = false;
    int decimals = 0;
    for (char c : t) {
      if (c == '.' && !point) {
        point = true;
        kept += c;
      } else if (std::isdigit(static_cast<unsigned char>(c)) && (!point || decimals < 2)) {
        decimals += point;
        kept += c;
      }
    }
    if (kept != t) {
      amount_.set_text(kept);
      amount_.set_position(-1);
      return;
    }
    RenderBar();
  });
  submit_.add_css_class("zk-filled");
  submit_.signal_clicked().connect([this] { tasks_.Spawn(Submit()); });
  Render();
  tasks_.Spawn(Load());
}

RechargePage::~RechargePage() = default;

Gtk::Button* RechargePage::methodButton(const std::string& name) const {
  for (const auto& [n, b] : method_buttons_) {
    if (n == name) return b;
  }
  return nullptr;
}

ui::Task<void> RechargePage::Load() {
  loading_ = true;
  error_.reset();
  Render();
  if (!account_.data().userInfo()) (void)co_await account_.refreshUserInfo();
  auto methods = co_await OrderClient(account_.api(), account_.davive()).fetchPaymentMethods();
  if (!methods) {
    if (isSessionInvalidApiError(methods.error())) {
      co_await account_.session().navigateToLoginAfterSessionExpired();
      co_return;
    }
    error_ = shownError(methods.error().Message());
  } else {
    methods_ = rechargeEligiblePaymentMethods(*methods);
  }
  if (const auto& user = account_.data().userInfo()) balance_ = user->balance;
  selected_.reset();
  loading_ = false;
  Render();
}

void RechargePage::Render() {
  const auto& l = AppLocalizations::of();
  while (Gtk::Widget* child = body_.get_first_child()) body_.remove(*child);
  method_buttons_.clear();
  if (loading_) {
    body_.append(*MakeLabel(l.loading(), "zk-dim"));
    RenderBar();
    return;
  }
  if (error_) {
    body_.append(*MakeLabel(*error_, "zk-error"));
    auto* retry = MakeButton(l.retry(), "zk-filled");
    retry->signal_clicked().connect([this] { tasks_.Spawn(Load()); });
    body_.append(*retry);
    RenderBar();
    return;
  }
  auto* hero = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  hero->add_css_class("zk-shop-info");
  hero->append(*MakeLabel(l.balance(), "zk-bold"));
  hero->append(*MakeLabel(formatMoney(balance_), "zk-shop-big"));
  hero->append(*MakeLabel(l.rechargeDescription(), "zk-dim"));
  body_.append(*hero);
  auto* form = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  form->add_css_class("zk-shop-card");
  form->append(*MakeLabel(l.rechargeAmount(), "zk-bold"));
  auto* field = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  field->append(*MakeLabel(currentCurrencySymbol(), "zk-shop-big"));
  if (auto* parent = dynamic_cast<Gtk::Box*>(amount_.get_parent())) parent->remove(amount_);
  amount_.set_hexpand(true);
  field->append(amount_);
  form->append(*field);
  form->append(*MakeLabel(l.rechargeMinAmount(formatMoney(kMinimumCents)), "zk-dim"));
  form->append(*MakeLabel(l.selectPaymentMethod(), "zk-bold"));
  if (methods_.empty()) {
    auto* none = MakeLabel(l.noPaymentMethod(), "zk-error");
    none->add_css_class("zk-shop-warn");
    form->append(*none);
  }
  for (const auto& m : methods_) {
    const bool chosen = selected_ && selected_->id == m.id;
    auto* b = Gtk::make_managed<Gtk::Button>();
    b->add_css_class("zk-method");
    if (chosen) b->add_css_class("zk-selected");
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
    line->append(*PaymentMethodIcon(m, 36, links_.images, account_.api().apiBaseUrl()));
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
    row->set_valign(Gtk::Align::CENTER);
    row->append(*MakeLabel((chosen ? "✔ " : "○ ") + m.name, "zk-bold"));
    if (paymentMethodHasHandlingFee(m)) {
      row->append(*MakeLabel(formatPaymentHandlingFeeLabel(m, [](int64_t c) { return formatMoney(c); }), "zk-dim"));
    }
    line->append(*row);
    b->set_child(*line);
    widgets::SetAccessibleName(*b, m.name);
    b->signal_clicked().connect([this, m] {
      selected_ = m;
      Render();
    });
    form->append(*b);
    method_buttons_.emplace_back(m.name, b);
  }
  body_.append(*form);
  RenderBar();
}

void RechargePage::RenderBar() {
  const auto& l = AppLocalizations::of();
  while (Gtk::Widget* child = summary_.get_first_child()) summary_.remove(*child);
  if (loading_ || error_) return;
  const auto amount = parseAmountCents(amount_.get_text().raw());
  const bool valid = amount && *amount >= kMinimumCents;
  const PaymentMethod* method = selected_ ? &*selected_ : nullptr;
  const int64_t fee = valid && method ? calculateHandlingFeeCents(*amount, *method) : 0;
  if (valid) {
    summary_.append(*MakeRow(l.rechargeAmount(), formatMoney(*amount), "zk-bold"));
    if (fee > 0) {
      summary_.append(*MakeRow(l.handlingAmount(), formatMoney(fee), "zk-dim"));
      summary_.append(
          *MakeRow(l.amountToPay(), formatMoney(calculatePayAmountWithHandlingFee(*amount, method)), "zk-shop-big"));
    }
  }
  submit_.set_label(submitting_ ? l.loading()
                    : valid ? l.rechargeNow() + " " + formatMoney(calculatePayAmountWithHandlingFee(*amount, method))
                            : l.rechargeNow());
  widgets::SetAccessibleName(submit_, l.rechargeNow());
  submit_.set_sensitive(!submitting_ && valid);
  summary_.append(submit_);
}

ui::Task<void> RechargePage::Submit() {
  const auto& l = AppLocalizations::of();
  if (submitting_) co_return;
  const auto amount = parseAmountCents(amount_.get_text().raw());
  if (!amount || *amount < kMinimumCents) {
    globalState().showNotifier(l.rechargeMinAmount(formatMoney(kMinimumCents)));
    co_return;
  }
  if (!selected_) {
    globalState().showNotifier(methods_.empty() ? l.noPaymentMethod() : l.selectPaymentMethod());
    co_return;
  }
  submitting_ = true;
  RenderBar();
  const int64_t methodId = selected_->id;
  PaymentClient payments(account_.api());
  std::optional<CheckoutResult> checkout;
  std::string tradeNo;
  if (account_.api().isDavive()) {
    auto order = co_await payments.createDaviveBalanceRechargeOrder(*amount, methodId);
    if (order) {
      checkout = order->checkout;
      tradeNo = order->orderNo;
    } else {
      submitting_ = false;
      RenderBar();
      globalState().showNotifier(shownError(order.error().Message()));
      co_return;
    }
  } else {
    auto order = co_await payments.createBalanceRechargeOrder(*amount, methodId);
    if (!order) {
      submitting_ = false;
      RenderBar();
      globalState().showNotifier(shownError(order.error().Message()));
      co_return;
    }
    tradeNo = *order;
  }
  const bool paid = co_await runCheckout(root_, account_, links_, checkout, methodId, tradeNo);
  submitting_ = false;
  RenderBar();
  if (!paid) co_return;
  account_.data().notify(PanelRefreshKind::payment);
  tasks_.Spawn([](PanelAccount& a) -> ui::Task<void> { (void)co_await a.refreshUserInfo(); }(account_));
  globalState().showNotifier(l.paymentSuccess());
  if (links_.close) Glib::signal_idle().connect_once([close = links_.close] { close(); });
}

}  // namespace zelk::app::shop
