// The dashboard's subscription summary: when the signed-in user's subscription ends, how much
// of its traffic is used (a bar and the percentage) and when the traffic resets, and the
// actions to buy a plan or renew the current one and to start the next traffic period early
// (asked first; the used traffic reads 0 at once). Two actions stand in a row, or a column
// below 360 pixels. It follows the account data wherever it is
// loaded; with nothing cached while signed in it loads the user and subscription info itself,
// and shows a retry when that fails. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/spinner.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/pages/dashboard/subscription_figures.h"
#include "app/panel/panel_account.h"
#include "app/panel/plan_records.h"
#include "app/store/store.h"

namespace zelk::app::dashboard {

class SubscriptionCard : public Gtk::Box {
 public:
  struct Links {
    std::function<int64_t()> nowMillis;  // the clock the figures are taken at
    std::function<bool()> storeShown;    // the shop is offered
    std::function<void()> openPlans;     // the buy press, and renewing without the shop's plan page
    // The shop's page of one plan: renewing fetches the current plan's detail for it.
    std::function<void(PlanDetail)> openPlanDetail;
    // The traffic reset of the current plan, the whole purchase road (shown only when set).
    std::function<ui::Task<void>(Gtk::Widget& context, int64_t planId)> resetTraffic;
  };
  SubscriptionCard(PanelAccount& account, Links links);
  ~SubscriptionCard() override;

  // The colour of the normal (not urgent) state follows the connection: the tertiary colour
  // while the proxy runs, else the primary one.
  void setRunningAccent(bool running);
  void Refresh();

  const SubscriptionFigures& figures() const { return figures_; }
  Gtk::Label& expiryValue() { return expiry_value_; }
  Gtk::Label& trafficValue() { return traffic_value_; }
  Gtk::Label& percent() { return percent_; }
  Gtk::Button& renewOrBuy() { return action_; }
  Gtk::Button& nextPeriod() { return next_; }
  Gtk::Button& resetTraffic() { return reset_; }
  Gtk::Box& actionSection() { return actions_; }
  bool advancing() const { return advancing_; }
  bool loading() const { return loading_; }

 private:
  void Load();
  ui::Task<void> AdvanceNextPeriod();
  void FollowWidth(int width);
  void LayOutActions();
  void Tile(Gtk::Box& tile, Gtk::Image& icon, const char* iconName, Gtk::Label& label, Gtk::Label& value, bool end);

  PanelAccount& account_;
  Links links_;
  SubscriptionFigures figures_;
  bool loading_ = false;
  bool failed_ = false;
  bool running_accent_ = false;
  bool advancing_ = false;
  bool narrow_ = false;  // below 360 pixels: the actions in a column
  uint64_t listener_ = 0;
  Gtk::Box loading_row_{Gtk::Orientation::HORIZONTAL}, error_row_{Gtk::Orientation::HORIZONTAL};
  Gtk::Spinner spinner_;
  Gtk::Label loading_text_, error_text_;
  Gtk::Image error_icon_;
  Gtk::Button retry_;
  Gtk::Box data_{Gtk::Orientation::VERTICAL};
  Gtk::Box actions_{Gtk::Orientation::VERTICAL};
  Gtk::Button action_, reset_, next_;  // in this order
  Gtk::Spinner next_spinner_;
  Gtk::Box tiles_{Gtk::Orientation::HORIZONTAL};
  Gtk::Box expiry_tile_{Gtk::Orientation::VERTICAL}, traffic_tile_{Gtk::Orientation::VERTICAL};
  Gtk::Image expiry_icon_, traffic_icon_, reset_icon_;
  Gtk::Label expiry_label_, expiry_value_, traffic_label_, traffic_value_;
  Gtk::Box bar_row_{Gtk::Orientation::HORIZONTAL};
  Gtk::ProgressBar bar_;
  Gtk::Label percent_;
  Gtk::Box reset_row_{Gtk::Orientation::HORIZONTAL};
  Gtk::Label reset_text_;
  ui::TaskScope tasks_;  // last: a load ends with the card
};

}  // namespace zelk::app::dashboard
