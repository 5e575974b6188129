// A back layer: something opened over a page (the search field) that the next back action
// closes before the page is left. While the page is the active one, the layer keeps a local
// history entry on the page's route; the route removing it (a back action) closes the layer.
// The page becoming inactive closes the layer as well. The owner removing the layer removes
// the entry without closing anything. Route changes and activity changes are applied after the
// current frame; a generation drops work scheduled for an older state.
#pragma once

#include <functional>
#include <memory>

#include "app/widgets/navigation/route_stack.h"

namespace zelk::app::widgets {

class BackLayer {
 public:
  // `schedule` runs a function after the current frame (idle on the main loop by default).
  using Schedule = std::function<void(std::function<void()>)>;
  BackLayer(std::function<void()> onExit, Schedule schedule = {});
  ~BackLayer();
  BackLayer(const BackLayer&) = delete;
  BackLayer& operator=(const BackLayer&) = delete;

  // The route and activity seen now; called on every change of either.
  void update(Route* route, bool active);
  bool hasEntry() const { return entry_ != 0; }

 private:
  void Detach();
  void Attach(uint64_t generation);

  std::function<void()> on_exit_;
  Schedule schedule_;
  Route* route_ = nullptr;
  bool active_ = true;
  bool seen_ = false;
  uint64_t entry_ = 0;
  bool detaching_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zelk::app::widgets
