// Buying a traffic reset of the current plan while the subscription runs and its traffic is
// low: a confirmation, the plan's reset price (30 s at most behind a progress dialog that
// cannot be dismissed), the reset order, then the payment page. Main loop only; `context`
// must outlive the call.
#pragma once

#include <gtkmm/widget.h>

#include <chrono>
#include <cstdint>

#include "app/common/async/async.h"
#include "app/pages/shop/shop_links.h"
#include "app/panel/panel_account.h"
#include "app/panel/panel_records.h"

namespace zelk::app::shop {

bool shouldShowResetTrafficButton(const SubscribeInfo* info, int64_t nowMillis);

ui::Task<void> startResetTrafficPurchase(Gtk::Widget& context, PanelAccount& account, const ShopLinks& links,
                                         int64_t planId, ui::Duration limit = std::chrono::seconds(30));

}  // namespace zelk::app::shop
