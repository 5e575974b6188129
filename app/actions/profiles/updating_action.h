// UpdatingAction: discards "updating" marks that the core never ended. While any mark is set a
// sweep runs every 30 s and counts the age of each mark it sees; a mark seen for 180 s is
// stale and removed, so a lost end event never leaves a resource shown as updating. The timer
// runs only while a mark is set. Main loop only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/common/async/async.h"
#include "app/store/store.h"

namespace zelk::app {

class UpdatingAction : public ui::store::Notifier<ui::Unit> {
 public:
  static constexpr ui::Duration kSweepInterval = std::chrono::seconds(30);
  static constexpr ui::Duration kStaleAge = std::chrono::seconds(180);

  // How often the timer sweeps; each sweep counts kSweepInterval whatever the period (tests
  // shorten it).
  static void SetSweepPeriod(ui::Duration period);

  ui::Unit Build(ui::store::Ref& ref) override;

  void _sweep();
  void _cancelSweep();

  bool sweeping() const { return sweep_timer_.has_value(); }
  const std::map<std::string, ui::Duration>& staleAges() const { return stale_ages_; }

 private:
  void KeysChanged(const std::set<std::string>& keys);
  void Tick();

  std::map<std::string, ui::Duration> stale_ages_;
  std::optional<ui::Timer> sweep_timer_;  // last: a tick never outlives the action
};

extern const ui::store::NotifierProvider<UpdatingAction> updatingActionProvider;

}  // namespace zelk::app
