/*
 * Takes one traffic sample per call: both counters are read at once, and the values that arrived
 * go to the traffic providers. A call made while a sample is still out returns without asking the
 * core. A failed read is logged and becomes an empty value, so one bad reply does not spoil the
 * other.
 */
#include "app/core/actions/common_action.h"

#include <utility>

#include "app/common/print/print.h"
#include "app/core/controller/core_controller.h"
#include "app/core/rpc/rpc.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"

namespace zelk::app {
namespace {

// Clears the busy flag however the sample ends.
class BusyFlag {
 public:
  explicit BusyFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~BusyFlag() { flag_ = false; }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  bool& flag_;
};

}  // namespace

const ui::store::NotifierProvider<CommonAction> commonActionProvider{"commonActionProvider"};

ui::Task<void> CommonAction::updateTraffic() {
  if (traffic_busy_) co_return;
  BusyFlag busy(traffic_busy_);
  const bool onlyProxy = ref().read(appSettingProvider).onlyStatisticsProxy;
  CoreController& core = *ref().read(coreHandlerProvider);
  // Both at once: the slower reply bounds the sample.
  auto current = scope_.Start(_readTraffic(core.getTraffic(onlyProxy)));
  auto total = scope_.Start(_readTraffic(core.getTotalTraffic(onlyProxy)));
  std::optional<Traffic> now = co_await std::move(current);
  std::optional<Traffic> sum = co_await std::move(total);
  // The store can end while the replies are out; the providers must not be touched after that.
  if (!mounted()) co_return;
  // Each value stands alone: when the current read fails, the sample list stays as it is while a
  // total that was read is still stored.
  if (now) ref().notifier(trafficsProvider).addTraffic(*now);
  if (sum) ref().notifier(totalTrafficProvider).setValue(*sum);
}

ui::Task<std::optional<Traffic>> CommonAction::_readTraffic(ui::Task<ui::Result<Traffic>> reader) {
  ui::Result<Traffic> read = co_await std::move(reader);
  if (read) co_return *read;
  ui::commonPrint().log("updateTraffic error: " + ui::compactError(read.error()), coreFailureLogLevel(read.error()));
  co_return std::nullopt;
}

}  // namespace zelk::app
