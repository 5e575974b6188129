// The view-size side of the theme root: on every layout pass the size the subtree gets (or,
// without one, the enclosing view's size) goes to the store, once per new size.
#pragma once

#include <optional>

#include "app/settings/config.h"
#include "app/store/store.h"

namespace zelk::app {

// The enclosing view: its size in physical pixels and how many of them make one logical pixel.
struct ViewMetrics {
  double physicalWidth = 0;
  double physicalHeight = 0;
  double devicePixelRatio = 0;
};

class ViewSizeLayoutState {
 public:
  explicit ViewSizeLayoutState(ui::store::Container& container) : container_(container) {}

  // One layout pass with the width and height offered to the subtree.
  void layout(double maxWidth, double maxHeight, std::optional<ViewMetrics> view);
  const std::optional<WindowProps::Size>& lastPublished() const { return last_; }

 private:
  void UpdateViewSize(WindowProps::Size size);

  ui::store::Container& container_;
  std::optional<WindowProps::Size> last_;
};

}  // namespace zelk::app
