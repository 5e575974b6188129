// The daily check-in of either panel kind: the text the check-in dialog shows (the panel's
// message, else the catalogue's success text), or the failure's text.
#pragma once

#include <string>

#include "app/common/async/async.h"
#include "app/panel/api_service.h"

namespace zelk::app {

ui::Task<ui::Result<std::string>> panelCheckIn(ApiService& api);

}  // namespace zelk::app
