// The balance top-up: the balance, the amount (at least 1.00), the methods that may pay it
// (never the balance itself) with their fees, and "Top up now", which places the top-up order
// and runs its checkout; a paid top-up publishes the payment refresh and closes the page.
// Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>
#include <optional>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/page_router.h"
#include "app/pages/shop/payment_method_buttons.h"
#include "app/pages/shop/shop_links.h"
#include "app/panel/order_records.h"
#include "app/panel/panel_account.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::shop {

// The amount typed as cents (rounded half away from zero); none unless above zero.
std::optional<int64_t> parseAmountCents(const std::string& text);

class RechargePage : public pages::Page {
 public:
  static constexpr int64_t kMinimumCents = 100;
  RechargePage(PanelAccount& account, ShopLinks links);
  ~RechargePage() override;
  Gtk::Widget& widget() override { return *host_; }

  bool loading() const { return loading_; }
  Gtk::Entry& amountEntry() { return amount_; }
  Gtk::Button* methodButton(const std::string& name) const { return method_buttons_.Find(name); }
  const std::optional<PaymentMethod>& selected() const { return selected_; }
  Gtk::Button& submitButton() { return submit_; }
  int64_t balance() const { return balance_; }

 private:
  ui::Task<void> Load();
  ui::Task<void> Submit();
  void Render();
  void RenderBar();

  PanelAccount& account_;
  ShopLinks links_;
  Gtk::Box root_, bar_, body_, summary_;
  Gtk::Box hero_, form_, field_, methods_box_;  // the loaded page: they stay through its renders
  Gtk::Label* balance_label_ = nullptr;
  Gtk::Label* symbol_label_ = nullptr;
  Gtk::Label* minimum_label_ = nullptr;
  Gtk::Label error_label_;
  Gtk::Button back_, submit_, retry_;
  Gtk::Entry amount_;
  Gtk::ScrolledWindow scroller_;
  bool loading_ = true, submitting_ = false;
  std::optional<std::string> error_;
  std::vector<PaymentMethod> methods_;
  std::optional<PaymentMethod> selected_;
  int64_t balance_ = 0;
  PaymentMethodButtons method_buttons_;
  std::unique_ptr<widgets::ModalHost> host_;  // the page's dialogs stand over it
  ui::TaskScope tasks_;                       // last: its tasks go first
};

}  // namespace zelk::app::shop
