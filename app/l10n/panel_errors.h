// Panel replies that the shop pages recognise by their text: an order still waiting for its
// payment or for its service to open, and a plan the panel no longer has. Panels word these in
// Chinese or in the user's language, so both forms are matched.
#pragma once

#include <string_view>

#include "app/common/error/error.h"

namespace zelk::app {

// The text names an unpaid order or one whose service is opening.
bool messageIndicatesPendingOrder(std::string_view text);

// The error's text form says that the subscription plan does not exist.
bool isSubscriptionPlanNotExistError(const ui::Error& error);

}  // namespace zelk::app
