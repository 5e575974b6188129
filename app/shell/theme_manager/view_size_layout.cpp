#include "app/shell/theme_manager/view_size_layout.h"

#include "app/actions/view/theme_action.h"

namespace zelk::app {

void ViewSizeLayoutState::layout(double maxWidth, double maxHeight, std::optional<ViewMetrics> view) {
  if (maxWidth > 0 && maxHeight > 0) {
    UpdateViewSize({maxWidth, maxHeight});
    return;
  }
  if (!view || view->physicalWidth <= 0 || view->physicalHeight <= 0 || view->devicePixelRatio <= 0) return;
  UpdateViewSize({view->physicalWidth / view->devicePixelRatio, view->physicalHeight / view->devicePixelRatio});
}

void ViewSizeLayoutState::UpdateViewSize(WindowProps::Size size) {
  if (last_ == size) return;
  last_ = size;
  // The theme action stores it after the frame: no holder changes during a layout.
  container_.notifier(themeActionProvider).updateViewSize(size);
}

}  // namespace zelk::app
