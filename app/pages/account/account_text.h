// The texts of the account page worked out from the records and the clock: the masked e-mail,
// the expiry, the devices online, the renewal prompt and the failure shown for a load.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/common/error/error.h"
#include "app/pages/dashboard/subscription_figures.h"

namespace zelk::app::account {

// The first character of the name, "****", the last character of the first domain label and
// the rest of the domain: "ab@cd.ef" gives "a****d.ef". Text that is not one name and one
// domain is shown as it is.
std::string maskEmail(const std::string& email);
// "Infinite" without an end, "Expired" once past, else the local date (2025-03-07).
std::string formatExpiredAt(const dashboard::SubscriptionFigures& figures);
// "2 / Unlimited", "0 / 3".
std::string devicesText(std::optional<int64_t> aliveIp, int64_t deviceLimit);
// The renewal prompt while the expiry warning holds: past, today, or the days left.
std::string renewalPrompt(const dashboard::SubscriptionFigures& figures);
// What a failed load shows: never "Exception: ", the network messages for a time-out and a
// connection failure, else the failure's own text.
std::string formatErrorMessage(const ui::Error& error);
std::string formatErrorMessage(std::string text);
// A panel time (seconds, or milliseconds by its magnitude) in local time through strftime's
// format: "%Y-%m-%d %H:%M".
std::string formatPanelTime(int64_t when, const char* format);

}  // namespace zelk::app::account
