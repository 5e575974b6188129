/*
 * Keeps a visible flag per tag and tells the listener when one flips; a stop that comes too early
 * leaves the hiding to a timer, which a new start cancels.
 */
#include "app/state/loading/loading.h"

namespace zelk::app {

Loading& Loading::instance() {
  // Never destroyed, so the this held by pending timers stays valid.
  static Loading* loading = new Loading();
  return *loading;
}

void Loading::Set(const std::string& tag, Indicator& i, bool visible) {
  if (i.visible == visible) return;
  i.visible = visible;
  if (listener_) listener_(tag, visible);
}

void Loading::start(const std::string& tag) {
  Indicator& i = indicators_[tag];
  i.hide.Cancel();
  i.started = ui::Clock::now();
  Set(tag, i, true);
}

void Loading::stop(const std::string& tag) {
  auto it = indicators_.find(tag);
  if (it == indicators_.end() || !it->second.visible) return;
  Indicator& i = it->second;
  auto shown = ui::Clock::now() - i.started;
  if (shown >= kMinimumVisible) {
    Set(tag, i, false);
    return;
  }
  // Stopped 300 ms after its start, a tag is hidden 700 ms later.
  i.hide = ui::Timer(kMinimumVisible - shown, [this, tag] {
    auto found = indicators_.find(tag);
    if (found != indicators_.end()) Set(tag, found->second, false);
  });
}

bool Loading::isVisible(const std::string& tag) const {
  auto it = indicators_.find(tag);
  return it != indicators_.end() && it->second.visible;
}

}  // namespace zelk::app
