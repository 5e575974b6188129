// The page of one plan: its periods (or a ppanel plan's billing tiers, priced by the panel's
// previews), the traffic reset of the user's own plan when its traffic runs low, a coupon
// check, the payment summary and "Buy now", which places the order (v2board; a ppanel order is
// placed with its payment method) and opens the payment page. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "app/common/async/async.h"
#include "app/pages/page_router.h"
#include "app/pages/shop/plan_options.h"
#include "app/pages/shop/shop_links.h"
#include "app/panel/panel_account.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::shop {

class PlanDetailPage : public pages::Page {
 public:
  PlanDetailPage(PanelAccount& account, PlanDetail plan, std::optional<std::string> periodType,
                 std::optional<int64_t> months, ShopLinks links);
  ~PlanDetailPage() override;
  Gtk::Widget& widget() override { return *host_; }

  // For the tests.
  const std::optional<DetailOption>& selected() const { return selected_; }
  Gtk::Button* optionButton(const std::string& type) const;
  Gtk::Entry& couponEntry() { return coupon_entry_; }
  Gtk::Button& checkButton() { return check_; }
  Gtk::Label& couponError() { return coupon_error_; }
  Gtk::Button& buyButton() { return buy_; }
  Gtk::Label& payLabel() { return *pay_label_; }
  bool busy() const { return checking_ || purchasing_ || previewing_.size() > 0; }

 private:
  bool PreviewMode() const;
  void Rebuild();
  void BuildSummary();
  void SyncSelection();
  ui::Task<void> LoadPreviews(std::optional<std::string> coupon);
  ui::Task<void> CheckCoupon();
  ui::Task<void> BuyNow();
  ui::Task<void> Refresh();
  const SubscribeInfo* Subscription() const;

  PanelAccount& account_;
  PlanDetail plan_;
  std::optional<std::string> period_type_;
  std::optional<int64_t> period_months_;
  ShopLinks links_;
  Gtk::Box root_;
  Gtk::Box bar_, body_, options_box_, coupon_row_, bottom_;
  Gtk::Button back_, refresh_, check_, buy_;
  Gtk::ScrolledWindow scroller_;
  Gtk::FlowBox options_;
  Gtk::Entry coupon_entry_;
  Gtk::Label coupon_error_, notice_, blocked_;
  Gtk::Box coupon_box_, summary_;
  Gtk::Label* pay_label_ = nullptr;
  std::map<std::string, Gtk::Button*> option_buttons_;
  std::optional<DetailOption> selected_;
  std::optional<Coupon> coupon_;
  std::map<int64_t, DaviveOrderPre> previews_;
  std::set<int64_t> previewing_;
  bool default_applied_ = false, checking_ = false, purchasing_ = false, refreshing_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
  uint64_t listener_ = 0;
  std::unique_ptr<widgets::ModalHost> host_;  // the page's dialogs stand over it
  ui::TaskScope tasks_;                       // last: its tasks go first
};

}  // namespace zelk::app::shop
