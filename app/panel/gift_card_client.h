// Redeeming a gift card at the panel of either kind, by the older endpoint or by the newer
// gift-card endpoint (the service's "exchange" switch chooses). True on success; otherwise the
// panel's message or the client's own text. Never sent twice.
#pragma once

#include <string>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"

namespace zelk::app {

ui::Task<ui::Result<bool>> redeemGiftCard(ApiService& api, std::string code);
ui::Task<ui::Result<bool>> redeemXboardGiftCard(ApiService& api, std::string code);

}  // namespace zelk::app
