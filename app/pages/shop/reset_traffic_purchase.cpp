/*
 * Decides whether a traffic reset is offered, and runs its purchase as one coroutine. After the
 * user confirms, the flow loads the plan's price under a time limit, places the order and passes
 * it to the payment link. A failure after the confirmation is shown as a notifier. The progress
 * dialog is tied to a local object, so each way out of the coroutine closes it.
 */
#include "app/pages/shop/reset_traffic_purchase.h"

#include <gtkmm/box.h>
#include <gtkmm/spinner.h>

#include "app/l10n/l10n.h"
#include "app/l10n/panel_errors.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/order_client.h"
#include "app/panel/plan_client.h"
#include "app/state/global_state.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::shop {
namespace {

ui::Future<std::optional<bool>> ConfirmReset(widgets::ModalHost& host) {
  widgets::LayerOptions o;
  o.kind = widgets::LayerKind::dialog;
  return widgets::ShowModal<bool>(host, o, [](std::function<void(std::optional<bool>)> close) -> Gtk::Widget* {
    const auto& l = AppLocalizations::of();
    auto* box = MakeDialogBox(12);
    box->append(*MakeLabel(l.resetTraffic(), "zk-shop-name"));
    box->append(*MakeLabel(l.resetPackageNotice(), "zk-dim"));
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    row->set_halign(Gtk::Align::END);
    auto* cancel = MakeButton(l.cancel(), "zk-text");
    auto* confirm = MakeButton(l.confirm(), "zk-filled");
    cancel->signal_clicked().connect([close] { close(false); });
    confirm->signal_clicked().connect([close] { close(true); });
    row->append(*cancel);
    row->append(*confirm);
    box->append(*row);
    return box;
  });
}

// The progress dialog, closed when this goes.
class ResetProgress {
 public:
  // The builder stores the close function in this object, which must therefore stay at one address
  // until the builder has run.
  explicit ResetProgress(widgets::ModalHost& host) {
    widgets::LayerOptions o;
    o.kind = widgets::LayerKind::dialog;
    o.dismissible = false;
    (void)widgets::ShowModal<int>(host, o, [this](std::function<void(std::optional<int>)> close) -> Gtk::Widget* {
      close_ = std::move(close);
      auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
      box->add_css_class("zk-shop-dialog");
      box->set_halign(Gtk::Align::CENTER);
      box->set_valign(Gtk::Align::CENTER);
      auto* spinner = Gtk::make_managed<Gtk::Spinner>();
      spinner->start();
      box->append(*spinner);
      box->append(*MakeLabel(AppLocalizations::of().loading()));
      return box;
    });
  }
  ~ResetProgress() { Close(); }
  void Close() {
    // Emptied before the call, so an explicit Close followed by the destructor's closes the dialog
    // once.
    if (auto close = std::exchange(close_, nullptr)) close(std::nullopt);
  }

 private:
  std::function<void(std::optional<int>)> close_;
};

}  // namespace

bool shouldShowResetTrafficButton(const SubscribeInfo* info, int64_t nowMillis) {
  if (!info || info->plan.id == 0) return false;
  // A missing or zero expiry is refused just like a past one.
  if (!info->expiredAt || *info->expiredAt == 0 || info->isExpired(nowMillis)) return false;
  return info->isLowOrExhaustedTraffic();
}

ui::Task<void> startResetTrafficPurchase(Gtk::Widget& context, PanelAccount& account, const ShopLinks& links,
                                         int64_t planId, ui::Duration limit) {
  const auto& l = AppLocalizations::of();
  widgets::ModalHost* host = widgets::ModalHost::Of(context);
  if (planId <= 0 || !host) co_return;
  auto confirmed = co_await ConfirmReset(*host);
  if (!confirmed || !*confirmed) co_return;
  ResetProgress progress(*host);
  // The fetch may outlive the wait: it owns its client.
  auto client = std::make_shared<PlanClient>(account.api(), account.davive());
  // Client and id are parameters, not captures: a coroutine keeps its parameters in its own frame,
  // while captures stay in this temporary lambda and would be gone when the fetch resumes.
  auto fetch = ui::Start([](std::shared_ptr<PlanClient> c, int64_t id) -> ui::Task<ui::Result<PlanDetail>> {
    co_return co_await c->fetchPlanDetail(id);
  }(client, planId));
  auto detail = co_await ui::WithTimeout(std::move(fetch), limit);
  std::string failure;
  // No outer value means the limit passed; an inner error means the fetch itself failed. A reset
  // price below 1, such as 0, counts as no price.
  if (!detail) {
    failure = l.requestTimeout();
  } else if (!*detail) {
    failure = (*detail).error().Message();
  } else if (!(*detail)->resetPrice || *(*detail)->resetPrice < 1) {
    failure = l.getPlanDetailFailed();
  }
  if (failure.empty()) {
    const int64_t price = *(*detail)->resetPrice;
    auto trade = co_await OrderClient(account.api(), account.davive()).createOrder(planId, "reset_price", std::nullopt);
    if (trade) {
      // Closed before the link runs; left to the destructor, the dialog would last until after the
      // payment page was opened.
      progress.Close();
      if (links.openPayment)
        links.openPayment(PaymentArgs{*trade, planId, "reset_price", std::nullopt, std::nullopt, price, price});
      co_return;
    }
    failure = trade.error().Message();
  }
  progress.Close();
  const std::string text = shownError(failure);
  globalState().showNotifier(text);
  // The orders list lets the user pay or cancel the order that blocks this one.
  if (messageIndicatesPendingOrder(text) && links.openOrders) links.openOrders();
}

}  // namespace zelk::app::shop
