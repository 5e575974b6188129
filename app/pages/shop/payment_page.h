// The page on which one order is paid: the order with its amounts and deductions, the panel's
// payment methods with their handling fees, "Pay now" and the instructions. Paying starts the
// checkout (a ppanel purchase first places its order, once, with the chosen method) and
// follows it: paid at once, a QR code to scan, or the payment site in the desktop's browser or
// in the in-app web view, each settled with the panel through the checkout dialog. A paid
// order returns to the dashboard with the subscription reloading; leaving an unpaid order asks
// whether to cancel it. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/page_router.h"
#include "app/pages/shop/payment_method_buttons.h"
#include "app/pages/shop/shop_links.h"
#include "app/panel/order_detail.h"
#include "app/panel/order_records.h"
#include "app/panel/panel_account.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::shop {

class PaymentPage : public pages::Page {
 public:
  PaymentPage(PanelAccount& account, PaymentArgs args, ShopLinks links);
  ~PaymentPage() override;
  Gtk::Widget& widget() override { return *host_; }

  // For the tests.
  bool loading() const { return loading_; }
  bool submitting() const { return submitting_; }
  const std::optional<OrderDetail>& detail() const { return detail_; }
  const std::optional<PaymentMethod>& selected() const { return selected_; }
  const std::string& orderNo() const { return order_no_; }
  Gtk::Button* methodButton(const std::string& name) const { return method_buttons_.Find(name); }
  Gtk::Button& payButton() { return pay_; }
  Gtk::Button& backButton() { return back_; }
  Gtk::Label& errorLabel() { return error_; }
  // The total to pay with the chosen method's fee.
  int64_t finalPayAmount() const;
  void goBack() { tasks_.Spawn(HandleBack()); }

 private:
  bool Davive() const;
  std::string EffectiveOrderNo() const;
  ui::Task<void> LoadInitial();
  ui::Task<void> FetchDetail(std::optional<std::string> orderNo);
  ui::Task<void> FetchMethods();
  ui::Task<void> Refresh();
  ui::Task<void> Submit();
  ui::Task<void> ExternalPayment(std::string url);
  void ShowCheckout(bool qr, std::optional<std::string> qrText);
  ui::Task<int64_t> CheckStatus(std::string tradeNo);
  ui::Task<bool> CancelFromDialog();
  ui::Task<void> HandleBack();
  void DirectSuccess();
  void OnPaid();
  void Render();
  Gtk::Widget* OrderInfo();

  PanelAccount& account_;
  PaymentArgs args_;
  ShopLinks links_;
  Gtk::Box root_, bar_, body_;
  Gtk::Button back_, refresh_, pay_, retry_;
  Gtk::ScrolledWindow scroller_;
  Gtk::Label error_;
  bool loading_ = true, submitting_ = false, refreshing_ = false;
  std::optional<std::string> error_text_;
  std::vector<PaymentMethod> methods_;
  std::optional<OrderDetail> detail_;
  std::optional<PaymentMethod> selected_;
  std::string order_no_;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
  PaymentMethodButtons method_buttons_;
  std::unique_ptr<widgets::ModalHost> host_;  // the page's dialogs stand over it
  ui::TaskScope tasks_;                       // last: its tasks go first
};

}  // namespace zelk::app::shop
