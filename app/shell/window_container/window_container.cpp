/*
 * Turns window events into app state: focus and minimising switch between foreground and low-power
 * work, moves and resizes lead to a delayed capture of the window's normal geometry into the
 * store, and close or terminate requests start system actions as tasks. It also follows the
 * auto-launch setting. WindowContainer only registers with the manager and forwards events to
 * State. Work that finishes later checks mounted_ before it acts, and a generation number tells a
 * current geometry capture from a stale one.
 */
#include "app/shell/window_container/window_container.h"

#include <cstdint>

#include "app/actions/setup/setup_action.h"
#include "app/actions/store/store_action.h"
#include "app/actions/system/system_action.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/providers/config_state.h"
#include "app/providers/shell_triggers.h"
#include "app/window/log_failure.h"

namespace zelk::app {

class WindowContainer::State {
 public:
  State(ui::store::Container& container, WindowManager& manager, WindowContainerLinks links)
      : container_(container), manager_(manager), links_(std::move(links)) {
    auto_launch_sub_ =
        container_.listen(appSettingProvider, [this](const AppSettingProps* prev, const AppSettingProps& next) {
          // A notification without a previous value is no change by the user, so nothing is
          // updated for it.
          if (prev && prev->autoLaunch != next.autoLaunch) FollowAutoLaunch(next.autoLaunch);
        });
  }

  void Dispose() {
    if (!mounted_) return;
    mounted_ = false;
    InvalidateCapture();
    auto_launch_sub_.reset();
    // Tasks already started (a close, the exit) run on; what follows them checks mounted_.
  }

  void OnEvent(WindowEvent event) {
    if (!mounted_) return;
    switch (event) {
      case WindowEvent::close:
        scope_.Spawn(HandleClose());
        break;
      case WindowEvent::focus:
        ui::commonPrint().log("focus");
        if (!Exiting()) Foreground();
        break;
      case WindowEvent::blur:
        ui::commonPrint().log("blur");
        if (!Exiting()) Background();
        break;
      case WindowEvent::activate:
        if (!Exiting() && links_.window) scope_.Spawn(LogFailureOf("Window show failed: ", links_.window->show()));
        break;
      case WindowEvent::minimize:
        // A capture that is pending or under way must not store its result once the window is
        // minimised.
        InvalidateCapture();
        container_.notifier(storeActionProvider).savePreferencesDebounce();
        ui::commonPrint().log("minimize");
        Background();
        AfterNextFrame([this] {
          // Checked when the callback runs, since an exit may have begun after the event.
          if (!Exiting()) RefreshTray();
        });
        break;
      case WindowEvent::restore:
        ui::commonPrint().log("restore");
        if (!Exiting()) Foreground();
        ScheduleCapture();
        break;
      case WindowEvent::maximize:
      case WindowEvent::enterFullScreen:
        // The stored geometry is the normal one, so it keeps the value from before the window
        // filled the screen.
        InvalidateCapture();
        break;
      case WindowEvent::unmaximize:
      case WindowEvent::leaveFullScreen:
      case WindowEvent::resize:
      case WindowEvent::resized:
      case WindowEvent::move:
      case WindowEvent::moved:
        ScheduleCapture();
        break;
      case WindowEvent::shouldTerminate:
        scope_.Spawn(LogFailureOf("Exit failed: ", container_.notifier(systemActionProvider).handleExit()));
        break;
    }
  }

 private:
  bool Exiting() { return container_.notifier(systemActionProvider).isExiting(); }

  void Foreground() {
    container_.notifier(desktopWindowFocusedProvider).setFocused(true);
    container_.notifier(setupActionProvider).setLowPowerUpdateMode(false);
    if (links_.resumeRendering) links_.resumeRendering();
  }

  void Background() {
    container_.notifier(desktopWindowFocusedProvider).setFocused(false);
    container_.notifier(setupActionProvider).setLowPowerUpdateMode(true);
    if (links_.pauseRendering) links_.pauseRendering();
  }

  ui::Task<void> HandleClose() {
    // Read before the close: the exit may change what follows.
    const bool minimizeOnExit = container_.read(appSettingProvider).minimizeOnExit;
    co_await LogFailureOf("Window close failed: ", container_.notifier(systemActionProvider).handleClose());
    // The tray is left alone when the setting was off, or when the close turned into an exit
    // during the await.
    if (!minimizeOnExit || Exiting()) co_return;
    AfterNextFrame([this] {
      if (!Exiting()) RefreshTray();
    });
  }

  void RefreshTray() {
    scope_.Spawn(LogFailureOf("Tray operation failed: ", container_.notifier(systemActionProvider).updateTray()));
  }

  // The toolkit draws on demand: the next turn of the main loop comes after the frame that
  // the event asked for.
  void AfterNextFrame(std::function<void()> fn) {
    // The post can run after this State is destroyed. The weak pointer is therefore tested first,
    // and mounted_ is read only while the object still exists.
    ui::Post([this, alive = std::weak_ptr<bool>(alive_), fn = std::move(fn)] {
      if (alive.lock() && mounted_) fn();
    });
  }

  void ScheduleCapture() {
    // Raised on every event, so a capture still waiting for its result when the window moves again
    // is dropped in favour of the newer one.
    ++capture_generation_;
    capture_timer_ = ui::Timer(kGeometryCaptureDelay, [this] {
      // Cancelling on the first firing keeps one schedule to one capture.
      capture_timer_.Cancel();
      scope_.Spawn(CaptureGeometry(capture_generation_));
    });
  }

  // Also makes a capture already under way stale.
  void InvalidateCapture() {
    ++capture_generation_;
    capture_timer_.Cancel();
  }

  ui::Task<void> CaptureGeometry(int64_t generation) {
    if (!links_.window || !mounted_) co_return;
    std::optional<WindowProps> geometry;
    try {
      // The current setting goes in as the starting point, and the result stays optional: an empty
      // one changes nothing.
      geometry = co_await links_.window->captureNormalGeometry(container_.read(windowSettingProvider));
    } catch (...) {
      ui::commonPrint().log("Window geometry capture failed: " + ui::compactError(ui::Error::FromCurrentException()),
                            ui::PrintLevel::warning);
      // A failed capture is only logged, and the last stored geometry remains.
      co_return;
    }
    // Everything may have changed during the await. A capture started at generation 5 is discarded
    // if a maximise has since raised the number to 6.
    if (!mounted_ || generation != capture_generation_ || !geometry) co_return;
    container_.notifier(windowSettingProvider).setValue(*geometry);
  }

  void FollowAutoLaunch(bool on) {
    // The debounced call may outlive this container: it holds what it calls, not this.
    ui::debouncer().call(ui::FunctionTag::autoLaunch, [update = links_.updateAutoLaunch, on] {
      // The link is copied into the closure and may be empty, in which case the change has no
      // effect.
      if (update) update(on);
    });
  }

  ui::store::Container& container_;
  WindowManager& manager_;
  WindowContainerLinks links_;
  bool mounted_ = true;
  ui::store::Subscription auto_launch_sub_;
  ui::Timer capture_timer_;
  int64_t capture_generation_ = 0;
  // Holds no useful value; its lifetime alone tells posted callbacks whether this State still
  // exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  ui::TaskScope scope_;  // last: its tasks go first

  // Lets dispose read mounted_ and manager_ directly.
  friend class WindowContainer;
};

WindowContainer::WindowContainer(ui::store::Container& container, WindowManager& manager, WindowContainerLinks links)
    : state_(std::make_unique<State>(container, manager, std::move(links))) {
  // Registered only after state_ is built, because onWindowEvent uses it without a check.
  manager.addListener(this);
}

WindowContainer::~WindowContainer() { dispose(); }

void WindowContainer::onWindowEvent(WindowEvent event) { state_->OnEvent(event); }

void WindowContainer::dispose() {
  // The destructor calls this again after an explicit dispose, and the check keeps the listener
  // from being removed twice. On the first call the manager must still be alive.
  if (!state_->mounted_) return;
  state_->Dispose();
  state_->manager_.removeListener(this);
}

}  // namespace zelk::app
