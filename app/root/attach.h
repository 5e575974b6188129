// The attach sequence that the root screen runs after its first frame: panel data, duplicate
// profiles, tray, autostart, the window shown (or kept hidden in a silent launch), the dialogs
// for unreadable preferences and crash recovery, the core's connection, the start status, the
// permission check and the due profile updates. It runs once; every later attach only makes
// sure the core is initialised while the init flag is still false.
#pragma once

#include <functional>
#include <optional>

#include "app/bootstrap/boot_guard.h"
#include "app/common/async/async.h"
#include "app/common/error/error.h"
#include "app/prefs/preferences.h"
#include "app/store/store.h"

namespace zelk::app {

// What the sequence starts in other parts; an empty link is a part that does not exist here.
struct AttachLinks {
  std::function<ui::Task<void>()> restorePanelCache;
  std::function<void()> refreshPanelDataInBackground;
  std::function<void()> cleanupDuplicateSubscriptionProfiles;
  // The desktop's autostart entry brought in line with the setting.
  std::function<void(bool autoLaunch)> syncAutoLaunch;
  std::function<ui::Future<ui::Result<void>>()> showWindow;
  std::function<ui::Future<ui::Result<void>>()> hideWindow;
  std::function<void()> scheduleAutoCheckUpdate;
  // The core action's connectCore: reports its own failures.
  std::function<ui::Task<void>()> connectCore;
  // The core action's ensureConnectedAndInitialized.
  std::function<ui::Task<ui::Result<void>>()> ensureConnectedAndInitialized;
  // The setup action's initStatus.
  std::function<ui::Task<void>()> initStatus;
  // Updates the due auto-update profiles.
  std::function<ui::Task<void>()> autoUpdateProfiles;
};

class AttachSequence {
 public:
  AttachSequence(ui::store::Container& container, Preferences& prefs, BootDecision decision, AttachLinks links)
      : container_(container), prefs_(prefs), decision_(std::move(decision)), links_(std::move(links)) {}

  // The sequence on the first call (a failure ends it at its step and is logged as an
  // uncaught error), ensureCoreInitialized on every later one.
  ui::Task<void> attach();
  ui::Task<void> ensureCoreInitialized();
  bool attached() const { return attached_; }

 private:
  ui::Task<ui::Result<void>> InitApp();
  ui::Task<ui::Result<void>> HandleFailedPreference();
  ui::Task<ui::Result<void>> ShowCrashRecoveryTip();
  ui::Task<void> SilentInitStatus();

  ui::store::Container& container_;
  Preferences& prefs_;
  BootDecision decision_;
  AttachLinks links_;
  bool attached_ = false;
  ui::TaskScope scope_;  // last: its tasks go first
};

// The permission checks: the location check does nothing here; the battery-optimisation query
// answers false, which becomes the store's state, and its loading indicator is stopped.
void checkPermissions(ui::store::Container& container);

}  // namespace zelk::app
