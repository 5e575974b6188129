// The shop as a user goes through it, in a window on the virtual display over the tests' own
// panel of both kinds: the plans, a plan with its period and coupons, the order, paid on the
// local payment page in the in-app web view or by QR code (the test marks it paid as the
// provider would), back to the dashboard with the payment refresh published; an unpaid order
// cancelled from the checkout dialog. Pictures are kept under shots/.
#include <gtest/gtest.h>
#include <webkit/webkit.h>

#include <array>
#include <functional>
#include <stdexcept>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define ZELK_SHOP_LEAK_CHECK 1
#endif
#endif

#include "app/actions/view/navigation_action.h"
#include "app/image_cache/file_cache.h"
#include "app/pages/shop/checkout_dialog.h"
#include "app/pages/shop/orders_page.h"
#include "app/pages/shop/payment_page.h"
#include "app/pages/shop/payment_web_view.h"
#include "app/pages/shop/plan_detail_page.h"
#include "app/pages/shop/plans_view.h"
#include "app/pages/shop/recharge_page.h"
#include "app/pages/shop/reset_traffic_purchase.h"
#include "app/pages/shop/shop_routes.h"
#include "app/panel/order_client.h"
#include "app/panel/payment_client.h"
#include "app/panel/shop_money.h"
#include "app/widgets/icons/icons.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::shop {
namespace {

using app::testing::Pump;
using app::testing::TestPanel;
using pages::testing::Draw;
using pages::testing::WaitUntil;
using ui::Json;
using ui::testing::RunSync;

// The home shell as this test has it: the plans page alone.
class ShopHomeStandIn : public pages::Page {
 public:
  ShopHomeStandIn(PanelAccount& account, const ShopLinks& links) : plans_(account, links), host_(plans_) {}
  Gtk::Widget& widget() override { return host_; }
  PlansView& plans() { return plans_; }

 private:
  PlansView plans_;
  widgets::ModalHost host_;
};

// A descendant button whose accessible name is the text.
Gtk::Button* ButtonNamed(Gtk::Widget& root, const std::string& text) {
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) {
    if (auto* b = dynamic_cast<Gtk::Button*>(c); b && b->get_mapped() && widgets::AccessibleNameOf(*b) == text)
      return b;
    if (Gtk::Button* found = ButtonNamed(*c, text)) return found;
  }
  return nullptr;
}

template <class W>
W* Find(Gtk::Widget& root) {
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) {
    if (auto* w = dynamic_cast<W*>(c)) return w;
    if (W* found = Find<W>(*c)) return found;
  }
  return nullptr;
}

class ShopWindowTest : public pages::testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    window_->set_default_size(680, 760);
    {
      std::lock_guard lock(panel_->mu);
      panel_->paymentMethods = Json::parse(R"([{"id":1,"name":"Web","payment":"EPay","handling_fee_percent":"1.5"},)"
                                           R"({"id":2,"name":"Scan","payment":"qr"}])");
      panel_->davivePaymentRows = Json::parse(R"([{"id":1,"name":"Web","platform":"epay","fee_percent":1.5},)"
                                              R"({"id":2,"name":"Scan","platform":"qr"}])");
    }
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
    auto signedIn =
        RunSync(account_->signIn({.email = "user@example.com", .password = "secret-1"}), std::chrono::seconds(60))
            .value();
    ASSERT_TRUE(signedIn) << signedIn.error().Message();
    router_ = std::make_unique<pages::PageRouter>();
    routes_ = std::make_unique<ShopRoutes>(*router_, store_, *account_, [](const std::string&) { return false; });
    router_->define("/home", [this] { return std::make_unique<ShopHomeStandIn>(*account_, routes_->links()); });
    signal_ = account_->data().listenSignal([this](const PanelRefreshSignal& s) {
      if (s.kind == PanelRefreshKind::payment) ++payments_;
    });
    router_->replace("/home");
    Show(router_->widget());
    ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home"; }));
  }
  void TearDown() override {
    account_->data().unlisten(signal_);
    window_->unset_child();
    router_.reset();
    routes_.reset();
    PageWindowTest::TearDown();
#ifdef ZELK_SHOP_LEAK_CHECK
    // The leak check runs now, while the web engine's libraries are loaded: they unload at exit
    // and a block still held by one of them would then count as lost.
    if (web_view_shown_) __lsan_do_leak_check();
#endif
  }
  // The page of the route once the router shows it. A route that never comes ends the case
  // there: an assertion cannot return from a function that gives a page, an exception can.
  template <class P>
  P& Current(const std::string& route) {
    if (!WaitUntil([&] { return router_->current() == route; }, 30000)) {
      throw std::runtime_error("the router never showed " + route + " (it shows \"" + router_->current() + "\")");
    }
    Pump(200);
    auto* page = dynamic_cast<P*>(router_->page());
    if (!page) throw std::runtime_error(route + " shows another kind of page");
    return *page;
  }
  // From the plans to the payment page of the quarter, with the coupon applied.
  PaymentPage& ToPayment(bool withCoupons) {
    const auto& l = AppLocalizations::of();
    auto& home = Current<ShopHomeStandIn>("/home");
    PlansView& plans = home.plans();
    EXPECT_TRUE(WaitUntil([&] { return !plans.loading() && plans.buyButtonOf(3); }, 30000)) << "the plans load";
    auto chips = plans.chipsOf(3);
    auto quarter =
        std::find_if(chips.begin(), chips.end(), [&](Gtk::Button* b) { return b->get_label().raw() == l.quarter(); });
    EXPECT_NE(quarter, chips.end());
    if (quarter != chips.end()) PressOn(**quarter);
    if (withCoupons) (void)Draw(router_->widget(), std::string("shop-plans-") + Kind());
    PressOn(*plans.buyButtonOf(3));
    PlanDetailPage& detail = Current<PlanDetailPage>("/plan_detail");
    EXPECT_TRUE(WaitUntil([&] { return detail.selected() && !detail.busy(); }, 30000));
    EXPECT_EQ(detail.selected() ? detail.selected()->months : -1, 3) << "the period chosen on the card";
    if (withCoupons) {
      // A coupon the panel does not know, then one it does.
      PressOn(detail.couponEntry());
      Type("NOPE");
      PressOn(detail.checkButton());
      EXPECT_TRUE(WaitUntil([&] { return detail.couponError().get_visible() && !detail.busy(); }, 30000));
      EXPECT_EQ(detail.couponError().get_text().raw(), l.checkCouponFailed());
      EXPECT_EQ(detail.payLabel().get_text().raw(), formatMoney(2700));
      PressOn(detail.couponEntry());
      Chord(XK_Control_L, XK_a);
      Type("SPRING");
      PressOn(detail.checkButton());
      EXPECT_TRUE(WaitUntil(
          [&] {
            return !detail.couponError().get_visible() && !detail.busy() &&
                   detail.payLabel().get_text().raw() == formatMoney(2295);
          },
          30000))
          << "the panel's discounted amount: " << detail.payLabel().get_text();
      (void)Draw(router_->widget(), std::string("shop-plan-detail-") + Kind());
    }
    PressOn(detail.buyButton());
    return Current<PaymentPage>("/payment");
  }
  const char* Kind() const { return Ppanel() ? "ppanel" : "v2board"; }
  // A month of the plan ordered, unpaid, through the panel's client: its trade number.
  std::string PlaceMonthOrder() {
    if (!Ppanel())
      return RunSync(OrderClient(account_->api(), account_->davive()).createOrder(3, "month_price", std::nullopt))
          .value()
          .value_or("");
    auto r = RunSync(PaymentClient(account_->api())
                         .createDavivePlanOrderWithPayment(std::nullopt, 2, "month_price", 3, std::nullopt))
                 .value();
    return r ? r->orderNo : "";
  }

  std::unique_ptr<pages::PageRouter> router_;
  std::unique_ptr<ShopRoutes> routes_;
  uint64_t signal_ = 0;
  int payments_ = 0;
  bool web_view_shown_ = false;
};

TEST_P(ShopWindowTest, APlanIsBoughtWithACouponAndPaidInTheWebView) {
  const auto& l = AppLocalizations::of();
  PaymentPage& payment = ToPayment(true);
  ASSERT_TRUE(WaitUntil([&] { return !payment.loading(); }, 30000));
  EXPECT_EQ(panel_->orderCount, Ppanel() ? 0 : 1) << "a ppanel order is placed with its method";
  ASSERT_TRUE(payment.methodButton("Web"));
  PressOn(*payment.methodButton("Web"));
  EXPECT_EQ(payment.finalPayAmount(), 2295 + 34) << "1.5 % of 22.95 is 0.34";
  EXPECT_EQ(payment.payButton().get_label().raw(), l.immediatelyPay() + " " + formatMoney(2329));
  (void)Draw(router_->widget(), std::string("shop-payment-") + Kind());
  PressOn(payment.payButton());

  // No browser on this desktop: the local payment page opens in the web view.
  auto& web = Current<PaymentWebViewPage>("/payment_web");
  web_view_shown_ = true;
  ASSERT_EQ(panel_->orderCount, 1) << "exactly one order";
  const std::string trade = Ppanel() ? "A1" : "T1";
  ASSERT_TRUE(WaitUntil(
      [&] { return web.currentUri() == panel_->payPage(trade) && !webkit_web_view_is_loading(web.view()); }, 60000))
      << web.currentUri();
  Pump(500);
  (void)Draw(router_->widget(), std::string("shop-payment-web-") + Kind());
  PressOn(*Glib::wrap(GTK_WIDGET(web.view())));  // the page's "Pay now" fills it
  ASSERT_TRUE(WaitUntil([&] { return panel_->ordersWithStatus(3) == 1; }, 30000)) << "the payment page paid the order";
  PressOn(web.backButton());
  ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(router_->widget(), l.paymentCompleted()) != nullptr; }));
  PressOn(*ButtonNamed(router_->widget(), l.paymentCompleted()));
  // Back on the home shell, the dashboard chosen and the subscription reloading.
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home" && router_->depth() == 1; }, 30000));
  EXPECT_EQ(payments_, 1);
  EXPECT_EQ(store_.read(currentPageLabelProvider), PageLabel::dashboard);
  EXPECT_EQ(panel_->orderCount, 1);
}

TEST_P(ShopWindowTest, AnOrderIsPaidByQrCodeAndAnotherCancelled) {
  const auto& l = AppLocalizations::of();
  for (int round = 0; round < 2; ++round) {
    PaymentPage& payment = ToPayment(false);
    ASSERT_TRUE(WaitUntil([&] { return !payment.loading(); }, 30000));
    ASSERT_TRUE(payment.methodButton("Scan"));
    PressOn(*payment.methodButton("Scan"));
    PressOn(payment.payButton());
    ASSERT_TRUE(WaitUntil([&] { return Find<CheckoutDialogBody>(router_->widget()) != nullptr; }, 30000))
        << "the QR dialog";
    Pump(300);
    CheckoutDialogBody& dialog = *Find<CheckoutDialogBody>(router_->widget());
    const std::string trade =
        payment.orderNo().empty() ? (Ppanel() ? "A" : "T") + std::to_string(round + 1) : payment.orderNo();
    if (round == 0) {
      (void)Draw(router_->widget(), std::string("shop-payment-qr-") + Kind());
      PressOn(dialog.paidButton());  // not paid yet: the dialog stays
      ASSERT_TRUE(WaitUntil([&] { return dialog.statusLabel().get_text().raw() == l.orderPaidWaiting(); }, 30000));
      EXPECT_FALSE(dialog.paidButton().get_sensitive()) << "locked for 10 s";
      ASSERT_TRUE(panel_->markPaid(Ppanel() ? "A1" : "T1"));
      PressOn(dialog.thinkAgainButton());  // asks again: paid after all
      ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home" && router_->depth() == 1; }, 30000));
      EXPECT_EQ(payments_, 1);
      continue;
    }
    PressOn(dialog.thinkAgainButton());
    ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(router_->widget(), l.continueCancel()) != nullptr; }, 30000));
    PressOn(*ButtonNamed(router_->widget(), l.continueCancel()));
    ASSERT_TRUE(WaitUntil([&] { return panel_->ordersWithStatus(2) == 1; }, 30000)) << trade << " cancelled";
    ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/plan_detail"; }, 30000)) << "the payment page closes";
  }
  EXPECT_EQ(panel_->orderCount, 2);
  EXPECT_EQ(panel_->ordersWithStatus(3), 1u);
  EXPECT_EQ(payments_, 1);
}

TEST_P(ShopWindowTest, TheOrdersListCancelsAnUnpaidOrderAndPaysAnother) {
  auto place = [&] { return PlaceMonthOrder(); };
  std::vector<int64_t> unpaid;  // the account page's badge of orders waiting for payment
  routes_->setUnpaidOrders([&](int64_t n) { unpaid.push_back(n); });
  const std::string first = place();
  ASSERT_FALSE(first.empty());
  routes_->links().openOrders();
  OrdersPage& orders = Current<OrdersPage>("/orders");
  ASSERT_TRUE(WaitUntil([&] { return !orders.loading() && orders.cancelButtonOf(first); }, 30000));
  ASSERT_FALSE(unpaid.empty());
  EXPECT_EQ(unpaid.back(), 1);
  (void)Draw(router_->widget(), std::string("shop-orders-") + Kind());
  PressOn(*orders.cancelButtonOf(first));
  ASSERT_TRUE(WaitUntil(
      [&] { return panel_->ordersWithStatus(2) == 1 && !orders.loading() && !orders.cancelButtonOf(first); }, 30000));
  const std::string second = place();
  ASSERT_FALSE(second.empty());
  orders.reload();
  ASSERT_TRUE(WaitUntil([&] { return !orders.loading() && orders.payButtonOf(second); }, 30000));
  EXPECT_EQ(unpaid.back(), 1) << "the cancelled one no longer counts";
  PressOn(*orders.payButtonOf(second));
  PaymentPage& payment = Current<PaymentPage>("/payment");
  ASSERT_TRUE(WaitUntil([&] { return !payment.loading() && payment.detail(); }, 30000));
  EXPECT_EQ(payment.detail()->tradeNo, second);
  EXPECT_EQ(payment.detail()->totalAmount, 1000);
  EXPECT_EQ(panel_->orderCount, 2);
}

// An order's "Pay" held down while the list renders again (the page's refresh pressed from the
// keyboard meanwhile, the same orders listed again) pays that order when let go: the cards that
// did not change, and their buttons under the hand, are not built anew.
TEST_P(ShopWindowTest, AnOrdersPayHeldDownThroughARenderPaysWhenLetGo) {
  const std::string order = PlaceMonthOrder();
  ASSERT_FALSE(order.empty());
  int listed = 0;  // the page renders the list in the same turn as it counts the unpaid orders
  routes_->setUnpaidOrders([&](int64_t) { ++listed; });
  routes_->links().openOrders();
  OrdersPage& orders = Current<OrdersPage>("/orders");
  ASSERT_TRUE(WaitUntil([&] { return !orders.loading() && orders.payButtonOf(order) && listed == 1; }, 30000));
  Gtk::Button* refresh = ButtonNamed(router_->widget(), AppLocalizations::of().refresh());
  ASSERT_TRUE(refresh);
  Gtk::Button* pay = orders.payButtonOf(order);
  ButtonDownOn(*pay);
  ASSERT_FALSE(HasFatalFailure());
  refresh->activate();
  const bool rendered = WaitUntil([&] { return listed == 2; }, 30000);
  const bool stayed = orders.payButtonOf(order) == pay;
  ButtonUp();
  ASSERT_TRUE(rendered) << "the render while Pay is held";
  ASSERT_TRUE(stayed) << "the held button stays";
  PaymentPage& payment = Current<PaymentPage>("/payment");
  ASSERT_TRUE(WaitUntil([&] { return !payment.loading() && payment.detail(); }, 30000));
  EXPECT_EQ(payment.detail()->tradeNo, order);
}

// A plan's "Buy" held down while the plans render again (the page's refresh pressed from the
// keyboard meanwhile, the same plans listed again) opens the plan on the period picked before:
// the cards that did not change, their buttons and the period picked on them, are not built anew.
TEST_P(ShopWindowTest, APlansBuyHeldDownThroughARenderOpensThePickedPeriodWhenLetGo) {
  const auto& l = AppLocalizations::of();
  PlansView& plans = Current<ShopHomeStandIn>("/home").plans();
  ASSERT_TRUE(WaitUntil([&] { return !plans.loading() && plans.buyButtonOf(3); }, 30000));
  auto chips = plans.chipsOf(3);
  auto quarter =
      std::find_if(chips.begin(), chips.end(), [&](Gtk::Button* b) { return b->get_label().raw() == l.quarter(); });
  ASSERT_NE(quarter, chips.end());
  PressOn(**quarter);
  Gtk::Button* refresh = ButtonNamed(router_->widget(), l.refresh());
  ASSERT_TRUE(refresh);
  Gtk::Button* buy = plans.buyButtonOf(3);
  ButtonDownOn(*buy);
  ASSERT_FALSE(HasFatalFailure());
  // Where the button is: the loading line above the cards moves them down until the plans come.
  auto top = [&] {
    graphene_rect_t r;
    return gtk_widget_compute_bounds(GTK_WIDGET(buy->gobj()), GTK_WIDGET(window_->gobj()), &r) ? r.origin.y : -1.f;
  };
  const float pressedAt = top();
  const size_t asked = panel_->requests().size();
  refresh->activate();  // the plans asked for again and shown once they come
  const bool rendered = WaitUntil(
      [&] { return panel_->requests().size() > asked && !plans.loading() && top() == pressedAt; }, 30000);
  const bool stayed = plans.buyButtonOf(3) == buy;
  ButtonUp();
  ASSERT_TRUE(rendered) << "the render while Buy is held";
  ASSERT_TRUE(stayed) << "the held button stays";
  PlanDetailPage& detail = Current<PlanDetailPage>("/plan_detail");
  ASSERT_TRUE(WaitUntil([&] { return detail.selected() && !detail.busy(); }, 30000));
  EXPECT_EQ(detail.selected()->months, 3) << "the period picked before the render";
}

TEST_P(ShopWindowTest, TheBalanceIsToppedUpThenPaysAnOrder) {
  const auto& l = AppLocalizations::of();
  {
    std::lock_guard lock(panel_->mu);
    panel_->paymentMethods.push_back({{"id", 3}, {"name", "Balance"}, {"payment", "balance"}});
    panel_->davivePaymentRows.push_back({{"id", 3}, {"name", "Balance"}, {"platform", "balance"}});
  }
  routes_->links().openRecharge();
  RechargePage& recharge = Current<RechargePage>("/recharge");
  ASSERT_TRUE(WaitUntil([&] { return !recharge.loading() && recharge.methodButton("Web"); }, 30000));
  EXPECT_FALSE(recharge.methodButton("Balance")) << "a top-up is never paid from the balance";
  PressOn(recharge.amountEntry());
  Type("27.5");
  PressOn(*recharge.methodButton("Web"));
  EXPECT_EQ(recharge.submitButton().get_label().raw(), l.rechargeNow() + " " + formatMoney(2750 + 41))
      << "1.5 % of 27.50 is 0.41";
  EXPECT_EQ(recharge.amountEntry().get_text().raw(), "27.5") << "the amount stays through the render";
  (void)Draw(router_->widget(), std::string("shop-recharge-") + Kind());
  PressOn(recharge.submitButton());
  auto& web = Current<PaymentWebViewPage>("/payment_web");
  web_view_shown_ = true;
  const std::string trade = Ppanel() ? "A1" : "T1";
  ASSERT_TRUE(WaitUntil(
      [&] { return web.currentUri() == panel_->payPage(trade) && !webkit_web_view_is_loading(web.view()); }, 60000));
  PressOn(*Glib::wrap(GTK_WIDGET(web.view())));
  ASSERT_TRUE(WaitUntil([&] { return panel_->balance == 2750; }, 30000)) << "the top-up paid";
  PressOn(web.backButton());
  ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(router_->widget(), l.paymentCompleted()) != nullptr; }));
  PressOn(*ButtonNamed(router_->widget(), l.paymentCompleted()));
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home"; }, 30000)) << "the top-up page closes";
  EXPECT_EQ(payments_, 1);

  PaymentPage& payment = ToPayment(false);
  ASSERT_TRUE(WaitUntil([&] { return !payment.loading() && payment.methodButton("Balance"); }, 30000));
  PressOn(*payment.methodButton("Balance"));
  PressOn(payment.payButton());
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home" && router_->depth() == 1; }, 30000))
      << "paid at once";
  EXPECT_EQ(payments_, 2);
  EXPECT_EQ(panel_->balance, 2750 - 2700);
  EXPECT_EQ(panel_->ordersWithStatus(3), 2u);
}

// A label of the subtree whose text begins with the prefix.
Gtk::Label* LabelStartingWith(Gtk::Widget& root, const std::string& prefix) {
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) {
    if (auto* label = dynamic_cast<Gtk::Label*>(c); label && label->get_text().raw().starts_with(prefix)) return label;
    if (Gtk::Label* found = LabelStartingWith(*c, prefix)) return found;
  }
  return nullptr;
}

TEST_P(ShopWindowTest, ThePricesFollowThePanelsCurrencySymbol) {
  auto& home = Current<ShopHomeStandIn>("/home");
  ASSERT_TRUE(WaitUntil([&] { return !home.plans().loading() && !home.plans().cards().empty(); }, 30000));
  ASSERT_TRUE(LabelStartingWith(*home.plans().cards().front(), "¥10.00")) << "the panel has named no symbol yet";
  {
    std::lock_guard lock(panel_->mu);
    panel_->currencySymbol = "€";
  }
  // ppanel's symbol is in its site configuration, which is read once per API root.
  account_->davive().clearCaches();
  RunSync(account_->currency().refresh(/*force=*/true));
  ASSERT_TRUE(WaitUntil([&] {
    return !home.plans().cards().empty() && LabelStartingWith(*home.plans().cards().front(), "€10.00");
  })) << "the shown cards are drawn again with the panel's symbol";
  (void)Draw(router_->widget(), std::string("shop-plans-euro-") + Kind());
  RunSync(account_->session().clearLocalPanelSession());
  EXPECT_EQ(currentCurrencySymbol(), "¥");
}

// A 4 x 4 picture of one colour.
constexpr const char* kMethodPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGOQWxAFRwzEcQDDgxGBUy5yfAAAAABJRU5ErkJggg==";

// The payment methods show the panel's pictures through the image cache, and a glyph where a
// method has none.
TEST_P(ShopWindowTest, ThePaymentMethodsShowThePanelsPictures) {
  app::testing::TestHttpServer pictures([](const std::string& head) -> std::optional<std::string> {
    if (head.find("GET /web.png ") == std::string::npos) return app::testing::TestHttpServer::Reply(404, "");
    return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
           std::to_string(ui::Base64Decode(kMethodPng)->size()) + "\r\nConnection: close\r\n\r\n" +
           *ui::Base64Decode(kMethodPng);
  });
  HttpClient http;
  ui::ImageFileCache cache(::testing::TempDir() + "/method_pictures_" + std::to_string(::getpid()), http);
  routes_->setImages(&cache);
  {
    std::lock_guard lock(panel_->mu);
    panel_->paymentMethods[0]["icon"] = pictures.url("/web.png");
    panel_->davivePaymentRows[0]["icon"] = pictures.url("/web.png");
  }
  PaymentPage& payment = ToPayment(false);
  ASSERT_TRUE(WaitUntil(
      [&] { return !payment.loading() && payment.methodButton("Web") && payment.methodButton("Scan"); }, 30000));
  ASSERT_TRUE(Find<widgets::ImageCacheWidget>(*payment.methodButton("Web"))) << "the method with a picture";
  // Looked up at each look: the page renders its buttons again as its state moves on.
  EXPECT_TRUE(WaitUntil(
      [&] {
        Gtk::Button* web = payment.methodButton("Web");
        auto* picture = web ? Find<widgets::ImageCacheWidget>(*web) : nullptr;
        return picture && picture->file().has_value();
      },
      30000))
      << "downloaded and shown";
  EXPECT_FALSE(Find<widgets::ImageCacheWidget>(*payment.methodButton("Scan"))) << "no picture: the glyph";
  (void)Draw(router_->widget(), std::string("shop-payment-methods-") + Kind());
}

// Choosing a method renders the page again. A button clicks a moment after its activation (Enter,
// Space): another method's button activated in that moment stays through the render and
// clicks, once, whichever of the two clicks first.
TEST_P(ShopWindowTest, AMethodActivatedWhileAnotherIsChosenClicksOnce) {
  PaymentPage& payment = ToPayment(false);
  ASSERT_TRUE(WaitUntil(
      [&] {
        Gtk::Button* web = payment.methodButton("Web");
        Gtk::Button* scan = payment.methodButton("Scan");
        return !payment.loading() && web && scan && web->get_mapped() && scan->get_mapped();
      },
      30000));
  Gtk::Button* web = payment.methodButton("Web");
  Gtk::Button* scan = payment.methodButton("Scan");
  int webClicks = 0, scanClicks = 0;
  std::string last;
  web->signal_clicked().connect([&] { ++webClicks, last = "Web"; });
  scan->signal_clicked().connect([&] { ++scanClicks, last = "Scan"; });
  scan->activate();
  web->activate();
  ASSERT_TRUE(WaitUntil([&] { return scanClicks == 1 && webClicks == 1; }, 30000))
      << "Scan clicked " << scanClicks << ", Web " << webClicks;
  ASSERT_TRUE(payment.selected());
  EXPECT_EQ(payment.selected()->name, last) << "the later click chose";
  Pump(400);
  EXPECT_EQ(scanClicks, 1);
  EXPECT_EQ(webClicks, 1);
  const std::string other = last == "Web" ? "Scan" : "Web";
  ASSERT_TRUE(payment.methodButton(last) && payment.methodButton(other));
  EXPECT_TRUE(payment.methodButton(last)->has_css_class("zk-selected"));
  EXPECT_FALSE(payment.methodButton(other)->has_css_class("zk-selected"));
}

// A method's button held down while the page renders again (another method chosen from the
// keyboard meanwhile) is a click when let go, on both pages that list the methods: the button
// under the hand is not built anew.
TEST_P(ShopWindowTest, AMethodHeldDownThroughARenderIsChosenWhenLetGo) {
  struct MethodPage {
    const char* name;
    std::function<Gtk::Button*(const std::string&)> button;
    std::function<std::optional<std::string>()> chosen;
  };
  auto check = [&](const MethodPage& page) {
    SCOPED_TRACE(page.name);
    ASSERT_TRUE(WaitUntil(
        [&] {
          Gtk::Button* web = page.button("Web");
          Gtk::Button* scan = page.button("Scan");
          return web && scan && web->get_mapped() && scan->get_mapped();
        },
        30000));
    Gtk::Button* web = page.button("Web");
    int webClicks = 0;
    web->signal_clicked().connect([&] { ++webClicks; });
    ButtonDownOn(*web);
    ASSERT_FALSE(HasFatalFailure());
    page.button("Scan")->activate();
    ASSERT_TRUE(WaitUntil([&] { return page.chosen() == "Scan"; }, 30000)) << "the render while Web is held";
    EXPECT_EQ(page.button("Web"), web) << "the held button stays";
    ButtonUp();
    EXPECT_TRUE(WaitUntil([&] { return page.chosen() == "Web"; }, 30000))
        << "letting go clicked Web: chosen " << page.chosen().value_or("none");
    EXPECT_EQ(webClicks, 1);
    ASSERT_TRUE(page.button("Web") && page.button("Scan"));
    EXPECT_TRUE(page.button("Web")->has_css_class("zk-selected"));
    EXPECT_FALSE(page.button("Scan")->has_css_class("zk-selected"));
  };
  auto name = [](const std::optional<PaymentMethod>& m) { return m ? std::optional(m->name) : std::nullopt; };

  routes_->links().openRecharge();
  RechargePage& recharge = Current<RechargePage>("/recharge");
  check({"top-up", [&](const std::string& n) { return recharge.methodButton(n); },
         [&] { return name(recharge.selected()); }});
  if (HasFatalFailure()) return;
  router_->pop();
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home"; }));

  PaymentPage& payment = ToPayment(false);
  ASSERT_TRUE(WaitUntil([&] { return !payment.loading(); }, 30000));
  check({"payment", [&](const std::string& n) { return payment.methodButton(n); },
         [&] { return name(payment.selected()); }});
}

// The network fails once at each step of the checkout: placing the order (before the panel
// acts), starting the payment (after the panel acted) and checking the status. Each failure is
// shown and leaves the page usable; the panel ends with exactly one order, paid.
TEST_P(ShopWindowTest, ANetworkFailureAtEachCheckoutStepLeavesExactlyOneOrder) {
  const std::string place = Ppanel() ? "order/purchase" : "order/save";
  {
    std::lock_guard lock(panel_->mu);  // the panel's threads read it
    panel_->dropRequestOnce = {place};
  }
  if (!Ppanel()) {
    // v2board places the order on the plan's page: it stays there, nothing placed.
    auto& home = Current<ShopHomeStandIn>("/home");
    ASSERT_TRUE(WaitUntil([&] { return !home.plans().loading() && home.plans().buyButtonOf(3); }, 30000));
    PressOn(*home.plans().buyButtonOf(3));
    PlanDetailPage& detail = Current<PlanDetailPage>("/plan_detail");
    ASSERT_TRUE(WaitUntil([&] { return detail.selected().has_value(); }, 30000));
    PressOn(detail.buyButton());
    ASSERT_TRUE(WaitUntil([&] { return panel_->count(place) == 1 && detail.buyButton().get_sensitive(); }, 30000));
    EXPECT_EQ(router_->current(), "/plan_detail");
    EXPECT_EQ(panel_->orderCount, 0);
    router_->pop();
    ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home"; }));
  }
  PaymentPage& payment = ToPayment(false);
  ASSERT_TRUE(WaitUntil([&] { return !payment.loading() && payment.methodButton("Scan"); }, 30000));
  PressOn(*payment.methodButton("Scan"));
  if (Ppanel()) {
    // ppanel places it with the payment: the failed request placed nothing.
    PressOn(payment.payButton());
    ASSERT_TRUE(WaitUntil([&] { return panel_->count(place) == 1 && !payment.submitting(); }, 30000));
    EXPECT_EQ(panel_->orderCount, 0);
    EXPECT_TRUE(payment.orderNo().empty());
  }
  // The checkout's reply is lost after the panel acted: shown, and the same order is paid next.
  {
    std::lock_guard lock(panel_->mu);  // the panel's threads read it
    panel_->dropReplyOnce = {"order/checkout"};
  }
  PressOn(payment.payButton());
  ASSERT_TRUE(WaitUntil([&] { return panel_->count("order/checkout") == 1 && !payment.submitting(); }, 30000));
  EXPECT_EQ(panel_->orderCount, 1);
  EXPECT_EQ(router_->current(), "/payment");
  EXPECT_FALSE(payment.orderNo().empty());
  PressOn(payment.payButton());
  ASSERT_TRUE(WaitUntil([&] { return Find<CheckoutDialogBody>(router_->widget()) != nullptr; }, 30000))
      << "the QR dialog";
  EXPECT_EQ(panel_->orderCount, 1) << "the order is not placed again";
  Pump(300);
  CheckoutDialogBody& dialog = *Find<CheckoutDialogBody>(router_->widget());
  // The status check's request is lost once: the check is asked again and answers.
  ASSERT_TRUE(panel_->markPaid(payment.orderNo()));
  {
    std::lock_guard lock(panel_->mu);  // the panel's threads read it
    panel_->dropRequestOnce = {Ppanel() ? "order/detail" : "order/check"};
  }
  PressOn(dialog.paidButton());
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home" && router_->depth() == 1; }, 30000))
      << dialog.statusLabel().get_text().raw();
  EXPECT_EQ(payments_, 1);
  EXPECT_EQ(panel_->orderCount, 1);
  EXPECT_EQ(panel_->ordersWithStatus(3), 1u);
}

// The payment page of an order opened from the list shows the order once its detail is in,
// though the panel gives the detail after the methods: what it shows then stays where it is
// (the detail coming later lengthened the order's card and moved the methods and "Pay now"
// under a press on its way to one of them), and the press pays.
TEST_P(ShopWindowTest, AnOrderWhoseDetailComesLastIsShownWholeAndPaysAtThePress) {
  const std::string order = PlaceMonthOrder();
  ASSERT_FALSE(order.empty());
  routes_->links().openOrders();
  OrdersPage& orders = Current<OrdersPage>("/orders");
  ASSERT_TRUE(WaitUntil([&] { return !orders.loading() && orders.payButtonOf(order); }, 30000));
  const auto slow = std::chrono::milliseconds(1500);
  {
    std::lock_guard lock(panel_->mu);  // the panel's threads read it
    panel_->slowReplies = {{"order/detail", slow}};
  }
  PressOn(*orders.payButtonOf(order));
  PaymentPage& payment = Current<PaymentPage>("/payment");
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !payment.loading() && payment.methodButton("Scan") && payment.methodButton("Scan")->get_mapped() &&
               payment.payButton().get_mapped();
      },
      30000));
  EXPECT_TRUE(payment.detail()) << "shown before its detail came";
  auto placeOf = [&](Gtk::Widget& w) {
    EXPECT_TRUE(app::testing::PassesALayout(w.gobj()));
    graphene_rect_t r;
    EXPECT_TRUE(gtk_widget_compute_bounds(w.gobj(), GTK_WIDGET(window_->gobj()), &r));
    return std::array<float, 2>{r.origin.x, r.origin.y};
  };
  Gtk::Button* scan = payment.methodButton("Scan");
  const auto scanAt = placeOf(*scan);
  const auto payAt = placeOf(payment.payButton());
  Pump(static_cast<int>(slow.count()) + 1000);  // past any answer still on its way
  EXPECT_EQ(placeOf(*scan), scanAt) << "the method moved";
  EXPECT_EQ(placeOf(payment.payButton()), payAt) << "\"Pay now\" moved";
  EXPECT_EQ(payment.methodButton("Scan"), scan);
  PressOn(*scan);
  PressOn(payment.payButton());
  ASSERT_TRUE(WaitUntil([&] { return Find<CheckoutDialogBody>(router_->widget()) != nullptr; }, 30000))
      << "the QR dialog";
  EXPECT_EQ(panel_->orderCount, 1);
}

// A user whose traffic runs low buys a reset of the current plan: confirmed, the reset order
// placed at the plan's reset price, and its payment page opened.
TEST_P(ShopWindowTest, ATrafficResetIsBoughtForTheCurrentPlan) {
  const auto& l = AppLocalizations::of();
  {
    std::lock_guard lock(panel_->mu);
    panel_->usedUp = 950;
    panel_->usedDown = 0;
  }
  auto info = RunSync(account_->subscribe().fetchSubscribeInfo(true)).value();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_TRUE(shouldShowResetTrafficButton(&info->data, account_->nowMillis()));
  auto& home = Current<ShopHomeStandIn>("/home");
  ui::TaskScope flow;
  flow.Spawn(startResetTrafficPurchase(home.plans(), *account_, routes_->links(), 3));
  ASSERT_TRUE(WaitUntil([&] { return ButtonNamed(router_->widget(), l.confirm()) != nullptr; }, 30000));
  PressOn(*ButtonNamed(router_->widget(), l.confirm()));
  PaymentPage& payment = Current<PaymentPage>("/payment");
  ASSERT_TRUE(WaitUntil([&] { return !payment.loading() && payment.detail(); }, 30000));
  EXPECT_EQ(payment.detail()->totalAmount, 500);
  EXPECT_EQ(payment.detail()->period, "reset_price");
  EXPECT_EQ(panel_->orderCount, 1);
}

TEST(ShopResetTraffic, OfferedOnlyWhileTheSubscriptionRunsLow) {
  const int64_t now = 1'800'000'000'000;
  SubscribeInfo info;
  info.plan.id = 3;
  info.expiredAt = 1'900'000'000;
  info.transferEnable = 100;
  struct Case {
    int64_t used;
    bool shown;
  } cases[] = {{95, true}, {90, true}, {89, false}, {100, true}};
  for (auto c : cases) {
    info.u = c.used;
    EXPECT_EQ(shouldShowResetTrafficButton(&info, now), c.shown) << c.used;
  }
  EXPECT_FALSE(shouldShowResetTrafficButton(nullptr, now));
  SubscribeInfo noQuota = info;
  noQuota.transferEnable = 0;
  EXPECT_FALSE(shouldShowResetTrafficButton(&noQuota, now));
  SubscribeInfo noExpiry = info;
  noExpiry.expiredAt = 0;
  EXPECT_FALSE(shouldShowResetTrafficButton(&noExpiry, now));
  SubscribeInfo expired = info;
  expired.expiredAt = 1'700'000'000;
  EXPECT_FALSE(shouldShowResetTrafficButton(&expired, now));
  SubscribeInfo noPlan = info;
  noPlan.plan.id = 0;
  EXPECT_FALSE(shouldShowResetTrafficButton(&noPlan, now));
}

INSTANTIATE_TEST_SUITE_P(BothPanels, ShopWindowTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

}  // namespace
}  // namespace zelk::app::shop
