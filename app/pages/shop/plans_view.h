// The shop's list of plans, a page of the home shell: the panel's plans as cards (stock,
// price of the chosen period, the periods, the description, "Buy") under a filter of all,
// periodic and one-time plans. Buying fetches the plan's detail and opens its page on the
// chosen period. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <set>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/shop/shop_links.h"
#include "app/panel/panel_account.h"
#include "app/panel/plan_records.h"

namespace zelk::app::shop {

enum class PlanFilter { all, periodic, onetime };

class PlansView : public Gtk::Box {
 public:
  PlansView(PanelAccount& account, ShopLinks links);
  ~PlansView() override;

  // For the tests: the cards of the shown filter, their buy buttons and period chips.
  const std::vector<Gtk::Widget*>& cards() const { return card_widgets_; }
  Gtk::Button* buyButtonOf(int64_t planId) const;
  std::vector<Gtk::Button*> chipsOf(int64_t planId) const;
  Gtk::Button& filterButton(PlanFilter f) { return filters_[static_cast<int>(f)]; }
  bool loading() const { return loading_; }

  void reload();

 private:
  ui::Task<void> Load();
  ui::Task<void> Buy(int64_t planId, std::string periodType, int64_t months);
  void Show(PlanFilter filter);
  // One plan's card as shown: built again only when what it shows changes, so that a press held
  // on it (Buy, a period) lands through a render, and the period picked on it stays.
  struct ShownCard {
    Plan plan;
    std::string currency;
    Gtk::Widget* card = nullptr;
    Gtk::Button* buy = nullptr;
    std::vector<Gtk::Button*> chips;
    bool Same(const ShownCard& other) const { return plan == other.plan && currency == other.currency; }
  };
  void BuildCard(ShownCard& shown);
  const ShownCard* ShownOf(int64_t planId) const;

  PanelAccount& account_;
  ShopLinks links_;
  Gtk::Box bar_, tabs_;
  Gtk::Button refresh_, orders_, recharge_;
  Gtk::Button filters_[3];
  Gtk::ScrolledWindow scroller_;
  Gtk::FlowBox grid_;
  Gtk::Label status_;
  Gtk::Button retry_;
  std::vector<Plan> plans_;
  std::vector<ShownCard> shown_;
  std::vector<Gtk::Widget*> card_widgets_;  // shown_'s cards in order
  std::set<int64_t> buying_;
  PlanFilter filter_ = PlanFilter::all;
  bool loading_ = true;
  uint64_t currency_listener_ = 0;
  ui::TaskScope tasks_;  // last: its tasks go first
};

}  // namespace zelk::app::shop
