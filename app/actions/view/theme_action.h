// ThemeAction: carries the platform's brightness and the view's size into the store after the
// frame in which they changed, so that no holder changes while a frame is being built.
#pragma once

#include <functional>

#include "app/common/async/async.h"
#include "app/models/derived/derived_state.h"
#include "app/settings/config.h"
#include "app/store/store.h"

namespace zelk::app {

struct ThemeActionLinks {
  // The desktop's current light or dark setting; unset: the brightness is left as it is.
  std::function<Brightness()> platformBrightness;
};

class ThemeAction : public ui::store::Notifier<ui::Unit> {
 public:
  // Process-wide links, installed once by the application (tests install their own).
  static void SetLinks(ThemeActionLinks links);

  ui::Unit Build(ui::store::Ref&) override { return {}; }

  void updateBrightness();
  void updateViewSize(WindowProps::Size size);

 private:
  ui::Task<void> BrightnessAfterFrame();
  ui::Task<void> ViewSizeAfterFrame(WindowProps::Size size);

  ui::TaskScope scope_;
};

extern const ui::store::NotifierProvider<ThemeAction> themeActionProvider;

}  // namespace zelk::app
