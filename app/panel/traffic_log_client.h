// The signed-in user's daily traffic records at the panel of either kind (a ppanel's for the
// user's subscription, the last 30 days, newest first). Fails with the texts the page shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/panel/panel_account.h"

namespace zelk::app {

struct TrafficLog {
  int64_t u = 0, d = 0;
  int64_t recordAt = 0;  // Unix seconds, or milliseconds from a date text
  std::string serverRate = "1.0";

  static TrafficLog fromJson(const ui::Json& object);
  bool operator==(const TrafficLog&) const = default;
};

ui::Task<ui::Result<std::vector<TrafficLog>>> fetchTrafficLogs(PanelAccount& account);

}  // namespace zelk::app
