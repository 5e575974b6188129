/*
 * Keeps an age for each updating mark and discards the marks that reach the limit. Build
 * subscribes to the key set, and KeysChanged starts or stops the timer as that set fills or
 * empties. A tick arms the next tick and then sweeps; a sweep that stops keys changes the set,
 * which leads back to KeysChanged, where their ages are erased.
 */
#include "app/actions/profiles/updating_action.h"

#include <vector>

#include "app/common/print/print.h"
#include "app/providers/app_state.h"

namespace zelk::app {
namespace {

ui::Duration& SweepPeriod() {
  static ui::Duration period = UpdatingAction::kSweepInterval;
  return period;
}

}  // namespace

const ui::store::NotifierProvider<UpdatingAction> updatingActionProvider{"updatingActionProvider",
                                                                         ui::store::Lifetime::kKeepAlive};

void UpdatingAction::SetSweepPeriod(ui::Duration period) { SweepPeriod() = period; }

ui::Unit UpdatingAction::Build(ui::store::Ref& ref) {
  ref.onDispose([this] { _cancelSweep(); });
  ref.listen(updatingKeysProvider,
             [this](const std::set<std::string>*, const std::set<std::string>& keys) { KeysChanged(keys); });
  return {};
}

void UpdatingAction::KeysChanged(const std::set<std::string>& keys) {
  // A key that ends and is later started again must count from zero, not from its old age.
  std::erase_if(stale_ages_, [&](const auto& entry) { return !keys.contains(entry.first); });
  if (keys.empty()) {
    _cancelSweep();
    return;
  }
  // A running timer is left as it is, so further marks don't postpone the next sweep.
  if (!sweep_timer_) sweep_timer_.emplace(SweepPeriod(), [this] { Tick(); });
}

void UpdatingAction::Tick() {
  // The next tick first: the sweep may end the marks, and with them the timer.
  sweep_timer_ = ui::Timer(SweepPeriod(), [this] { Tick(); });
  _sweep();
}

void UpdatingAction::_sweep() {
  // Every mark in the set was started by UpdatingKeys::start, which gives it the core's scope.
  std::vector<std::string> stale;
  for (const std::string& key : ref().read(updatingKeysProvider)) {
    ui::Duration& age = stale_ages_[key];
    // Six sweeps of 30 s give 180 s, so the sixth one finds the key stale.
    age += kSweepInterval;
    if (age >= kStaleAge) stale.push_back(key);
  }
  if (stale.empty()) return;
  std::string joined;
  for (const auto& key : stale) joined += (joined.empty() ? "" : ", ") + key;
  ui::commonPrint().log("discard stale updating state: " + joined, ui::PrintLevel::warning);
  // Called after the loop, because it changes the set the loop walks.
  ref().notifier(updatingKeysProvider).stopKeys(stale);
}

void UpdatingAction::_cancelSweep() { sweep_timer_.reset(); }

}  // namespace zelk::app
