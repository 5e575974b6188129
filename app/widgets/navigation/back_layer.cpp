/*
 * Holds a local history entry on a route while active, and runs the exit function when that
 * entry's callback fires outside Detach. update withdraws the old entry at once but leaves the new
 * state to a scheduled Attach. Only the latest scheduled call acts, since each update raises the
 * generation.
 */
#include "app/widgets/navigation/back_layer.h"

#include <glibmm/main.h>

namespace zelk::app::widgets {

BackLayer::BackLayer(std::function<void()> onExit, Schedule schedule)
    : on_exit_(std::move(onExit)), schedule_(std::move(schedule)) {
  if (!schedule_) schedule_ = [](std::function<void()> fn) { Glib::signal_idle().connect_once(std::move(fn)); };
}

BackLayer::~BackLayer() {
  ++generation_;
  *alive_ = false;
  Detach();
  route_ = nullptr;
}

void BackLayer::update(Route* route, bool active) {
  // seen_ lets the first call through even if it matches the initial state.
  if (seen_ && route == route_ && active == active_) return;
  seen_ = true;
  // Must precede the new route_, as the entry is removed from the old one.
  Detach();
  route_ = route;
  active_ = active;
  const uint64_t generation = ++generation_;
  schedule_([this, alive = std::weak_ptr<bool>(alive_), generation] {
    // The scheduled call can outlive this object, so alive is tested before touching members.
    if (alive.expired()) return;
    Attach(generation);
  });
}

void BackLayer::Attach(uint64_t generation) {
  if (generation != generation_) return;
  if (!active_) {
    if (on_exit_) on_exit_();
    return;
  }
  if (!route_) return;
  entry_ = route_->addLocalHistoryEntry({[this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    entry_ = 0;
    if (!detaching_ && on_exit_) on_exit_();
  }});
}

void BackLayer::Detach() {
  if (!entry_ || !route_) {
    entry_ = 0;
    return;
  }
  const uint64_t id = entry_;
  entry_ = 0;
  // Keeps a callback fired by this removal from counting as an exit.
  detaching_ = true;
  route_->removeLocalHistoryEntry(id);
  detaching_ = false;
}

}  // namespace zelk::app::widgets
