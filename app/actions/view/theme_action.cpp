/*
 * Each update call starts a task in the action's own scope; the task waits out a zero delay, then
 * writes one provider if the action is still mounted. Brightness is fetched through the
 * process-wide link, while the view size travels by value inside the task.
 */
#include "app/actions/view/theme_action.h"

#include <chrono>

#include "app/providers/app_state.h"
#include "app/providers/shell_state.h"

namespace zelk::app {

const ui::store::NotifierProvider<ThemeAction> themeActionProvider{"themeActionProvider",
                                                                   ui::store::Lifetime::kKeepAlive};

namespace {

ThemeActionLinks& ThemeLinks() {
  static ThemeActionLinks* links = new ThemeActionLinks();  // outlives every container
  return *links;
}

// The change may arrive in the middle of a frame: the store follows once it has been drawn.
ui::Future<ui::Unit> AfterFrame() { return ui::Delay(std::chrono::milliseconds(0)); }

}  // namespace

void ThemeAction::SetLinks(ThemeActionLinks links) { ThemeLinks() = std::move(links); }

void ThemeAction::updateBrightness() { scope_.Spawn(BrightnessAfterFrame()); }

void ThemeAction::updateViewSize(WindowProps::Size size) { scope_.Spawn(ViewSizeAfterFrame(size)); }

ui::Task<void> ThemeAction::BrightnessAfterFrame() {
  co_await AfterFrame();
  // Checked after the wait, since the action may be unmounted or the links replaced meanwhile. The
  // brightness is also read only now, so the latest setting is the one stored.
  if (!mounted() || !ThemeLinks().platformBrightness) co_return;
  ref().notifier(systemBrightnessProvider).setValue(ThemeLinks().platformBrightness());
}

ui::Task<void> ThemeAction::ViewSizeAfterFrame(WindowProps::Size size) {
  co_await AfterFrame();
  if (!mounted()) co_return;
  ref().notifier(viewSizeProvider).setValue(size);
}

}  // namespace zelk::app
