// The dashboard's node selector: a card that says which node the traffic leaves through (with
// its delay) and opens the node selection sheet, or, while the subscription cannot be used,
// says why and offers a red alert that leads to the plans. It follows the store on its own;
// the sheet scrolls to the selected node once per opening. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/revealer.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/pages/proxies/proxy_selector_selection.h"
#include "app/pages/proxies/proxy_selector_sheet.h"
#include "app/providers/delay_views.h"
#include "app/store/store.h"

namespace zelk::app::pages {

struct ProxySelectorLinks {
  std::function<bool()> storeShown;  // the shop is offered: the alert's action leads to the plans
  std::function<void()> openPlans;
  std::function<ui::Task<ui::Result<SubscriptionSyncOutcome>>()> updateNodes;  // the sheet's renew
  std::function<bool()> closeOnSelect;                                         // none: always
};

class ProxySelector : public Gtk::Box {
 public:
  ProxySelector(ui::store::Container& container, ProxySelectorLinks links);
  ~ProxySelector() override;

  // What the card shows now.
  std::optional<std::string> shownGroup() const { return shown_group_; }
  bool usable() const { return usable_; }
  bool hasNodes() const { return has_nodes_; }
  std::string text() const { return text_.get_text(); }
  // The delay pill's text, empty while it is hidden.
  std::string delayText() const { return pill_.get_visible() ? pill_.get_text() : ""; }
  bool compact() const { return compact_; }
  Gtk::Button& card() { return card_; }
  // The subscription alert: shown, its text and its action.
  bool alertShown() const { return alert_.get_reveal_child(); }
  std::string alertText() const { return alert_text_.get_text(); }
  Gtk::Button& alertAction() { return alert_action_; }
  // The tab view of the open sheet, none while it is closed.
  ProxiesTabView* sheetTabView() const { return key_->view; }
  int sheetScrolls() const { return scrolls_; }

 private:
  void Follow();
  void FollowDelay();
  void OnTap();
  void ShowProxiesSheet();
  void ShowSubscriptionAlert();

  ui::store::Container& container_;
  ProxySelectorLinks links_;
  std::shared_ptr<ProxiesTabViewKey> key_ = std::make_shared<ProxiesTabViewKey>();
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool scrolled_ = false;
  int scrolls_ = 0;
  std::optional<std::string> shown_group_;
  bool usable_ = false, has_nodes_ = false, compact_ = false;
  ProxySelectorSelection selection_;
  Gtk::Button card_;
  Gtk::Box row_{Gtk::Orientation::HORIZONTAL}, badge_, column_{Gtk::Orientation::VERTICAL}, arrow_box_;
  Gtk::Image globe_, arrow_;
  Gtk::Label caption_, text_, pill_;
  Gtk::Revealer alert_;
  Gtk::Box alert_row_{Gtk::Orientation::HORIZONTAL};
  Gtk::Label alert_text_;
  Gtk::Button alert_action_, alert_dismiss_;
  bool alert_goes_to_plans_ = false;
  std::vector<ui::store::Subscription> subscriptions_;
  ui::store::Subscription delay_;
  std::optional<DelayViewKey> delay_key_;
};

}  // namespace zelk::app::pages
