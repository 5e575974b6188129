/*
 * Connects the shop's links to the window's router. A link that opens a page with inputs first
 * stores them in the shared pending record and then pushes the route, whose factory reads the
 * record to build the page. The order matters, since the route itself carries no arguments. Links
 * and factories capture this object, so it must stay in place and live as long as they can be
 * called.
 */
#include "app/pages/shop/shop_routes.h"

#include <gio/gio.h>
#include <glibmm/main.h>

#include "app/actions/view/navigation_action.h"
#include "app/l10n/l10n.h"
#include "app/pages/shop/orders_page.h"
#include "app/pages/shop/payment_page.h"
#include "app/pages/shop/payment_web_view.h"
#include "app/pages/shop/plan_detail_page.h"
#include "app/pages/shop/recharge_page.h"
#include "app/state/global_state.h"

namespace zelk::app::shop {

// What the next page of each route is opened on.
struct ShopRoutes::Pending {
  std::optional<PlanDetail> plan;
  std::optional<std::string> periodType;
  std::optional<int64_t> months;
  std::optional<PaymentArgs> payment;
  std::string webUrl;
  std::function<void(bool)> webDone;
};

// Looks for a handler before launching, so an address without a scheme, such as "pay/1", or with
// an unhandled one gives false and launches nothing. The scheme text and the application object
// are owned here and released; only the handler's existence matters.
bool openInDesktopBrowser(const std::string& url) {
  char* scheme = g_uri_parse_scheme(url.c_str());
  if (!scheme) return false;
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme);
  g_free(scheme);
  if (!app) return false;
  g_object_unref(app);
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return opened;
}

ShopRoutes::ShopRoutes(pages::PageRouter& router, ui::store::Container& container, PanelAccount& account,
                       std::function<bool(const std::string&)> openExternal)
    : router_(router), container_(container), account_(account), pending_(std::make_shared<Pending>()) {
  links_.openExternal = std::move(openExternal);
  links_.close = [this] { router_.pop(); };
  links_.openPlanDetail = [this](PlanDetail plan, std::optional<std::string> periodType,
                                 std::optional<int64_t> months) {
    pending_->plan = std::move(plan);
    pending_->periodType = std::move(periodType);
    pending_->months = months;
    router_.push("/plan_detail");
  };
  links_.openPayment = [this](PaymentArgs args) {
    pending_->payment = std::move(args);
    router_.push("/payment");
  };
  links_.openWebView = [this](std::string url, std::function<void(bool)> done) {
    pending_->webUrl = std::move(url);
    pending_->webDone = std::move(done);
    router_.push("/payment_web");
  };
  links_.openOrders = [this] { router_.push("/orders"); };
  links_.openRecharge = [this] { router_.push("/recharge"); };
  links_.paid = [this] {
    account_.data().notify(PanelRefreshKind::payment);
    container_.notifier(navigationActionProvider).toPage(PageLabel::dashboard);
    router_.popToFirst();
    // Waits 500 ms while the pages close. The callback captures nothing, so it does not depend on
    // this object still existing.
    Glib::signal_timeout().connect_once([] { globalState().showNotifier(AppLocalizations::of().buySuccess()); }, 500);
  };
  router_.define("/plan_detail", [this]() -> std::unique_ptr<pages::Page> {
    // With nothing pending, a default plan is used rather than reading an empty optional.
    PlanDetail plan = pending_->plan.value_or(PlanDetail{});
    return std::make_unique<PlanDetailPage>(account_, std::move(plan), pending_->periodType, pending_->months, links_);
  });
  router_.define("/payment", [this]() -> std::unique_ptr<pages::Page> {
    return std::make_unique<PaymentPage>(account_, pending_->payment.value_or(PaymentArgs{}), links_);
  });
  router_.define("/orders",
                 [this]() -> std::unique_ptr<pages::Page> { return std::make_unique<OrdersPage>(account_, links_); });
  router_.define("/recharge",
                 [this]() -> std::unique_ptr<pages::Page> { return std::make_unique<RechargePage>(account_, links_); });
  router_.define("/payment_web", [this]() -> std::unique_ptr<pages::Page> {
    // Taken out of the record, so a later web page cannot call an earlier page's callback.
    auto done = std::exchange(pending_->webDone, nullptr);
    return std::make_unique<PaymentWebViewPage>(pending_->webUrl, [this, done](bool paid) {
      // The web page goes first, so that whatever the callback does to the router starts from the
      // page beneath.
      router_.pop();
      if (done) done(paid);
    });
  });
}

}  // namespace zelk::app::shop
