// CommonAction: samples the core's traffic counters for the dashboard and the tray. A sample
// that is still being read makes the next tick return at once, so slow replies never pile up.
#pragma once

#include <optional>

#include "app/common/async/async.h"
#include "app/models/common.h"
#include "app/store/store.h"

namespace zelk::app {

class CommonAction : public ui::store::Notifier<ui::Unit> {
 public:
  ui::Unit Build(ui::store::Ref&) override { return {}; }

  // Reads the current and the total traffic at once; the current one joins the sample list.
  ui::Task<void> updateTraffic();
  bool trafficBusy() const { return traffic_busy_; }

 private:
  // The reader's value; a failure is logged at its core-failure level and gives none.
  ui::Task<std::optional<Traffic>> _readTraffic(ui::Task<ui::Result<Traffic>> reader);

  bool traffic_busy_ = false;
  ui::TaskScope scope_;
};

extern const ui::store::NotifierProvider<CommonAction> commonActionProvider;

}  // namespace zelk::app
