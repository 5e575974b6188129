// The commission withdrawal settings of the panel: v2board's "/user/comm/config" as the panel
// sends it, ppanel's built from its site configuration. Both may carry the panel's currency
// symbol ("currency_symbol"), which the prices of every page put in front of amounts.
#pragma once

#include "app/common/async/async.h"
#include "app/panel/api_service.h"
#include "app/panel/davive_http.h"

namespace zelk::app {

namespace davive {
// {"currency_symbol": the site's "currency"."currency_symbol" or "", "withdraw_methods": the
// last non-empty list among the site's places for them (an object's keys count while no list
// was found)}.
ui::Json withdrawCompatFromSiteConfig(const ui::Json& site);
}  // namespace davive

// The settings object; fails with the text the invitation page shows.
ui::Task<ui::Result<ui::Json>> fetchWithdrawConfig(ApiService& api, DaviveHttp& davive);

}  // namespace zelk::app
