// Renewing from the dashboard: the current plan's detail is fetched behind a loading dialog
// that cannot be dismissed (30 s at most) and handed to the shop's detail page; a plan the
// panel no longer has leads to the plans page, any other failure is shown in a snack bar.
// Main loop only.
#pragma once

#include <gtkmm/widget.h>

#include <functional>

#include "app/common/async/async.h"
#include "app/panel/panel_account.h"
#include "app/panel/plan_records.h"

namespace zelk::app::dashboard {

struct PlanDetailLinks {
  std::function<bool()> storeShown;
  std::function<void()> openPlans;
  std::function<void(PlanDetail)> openPlanDetail;  // the shop's page of one plan
};

ui::Task<void> navigateToPlanDetail(Gtk::Widget& context, PanelAccount& account, int64_t planId, PlanDetailLinks links,
                                    ui::Duration limit = std::chrono::seconds(30));

}  // namespace zelk::app::dashboard
