// ProfilesAction: the store's profile intents. An update downloads a profile's document,
// has the core check it and stores the new record (repairing the profile's own proxy groups
// when names of the subscription went away, and applying it again when it is the current one);
// a deletion removes the record, its files and the core's provider caches; the automatic run
// updates the profiles whose interval has passed, one after the other. The panel's
// subscription profile (999999) is never updated automatically and always survives the
// clean-up of duplicates. Its state is empty. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/common/async/async.h"
#include "app/models/profile.h"
#include "app/paths/app_path.h"
#include "app/profile/profile_files.h"
#include "app/store/store.h"

namespace zelk::app {

// What the action takes from parts of the UI that the application wires in. Unset members fall
// back as documented.
struct ProfilesActionLinks {
  // Downloads the profile's URL, checks the document with the validator and writes it at rest;
  // the record with its new label, quota and update time (ProfileFiles::update). Unset: every
  // update fails, since nothing can download.
  std::function<ui::Task<ui::Result<Profile>>(Profile, ConfigValidator)> update;
  // The application's folders. Unset: appPath().
  std::function<const AppPath&()> paths;
  // Now, for the automatic updates' intervals. Unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

class ProfilesAction : public ui::store::Notifier<ui::Unit> {
 public:
  static constexpr int64_t kSubscriptionProfileId = 999999;

  // Process-wide links, installed once by the application (tests install their own).
  static void SetLinks(ProfilesActionLinks links);

  ui::Unit Build(ui::store::Ref&) override { return {}; }

  // Nothing before the application is initialised; a failed download or check reaches the
  // caller and stores nothing.
  ui::Task<ui::Result<void>> updateProfile(Profile profile);
  // Replaces the profile's custom groups by their sanitised form when the profile's document
  // no longer defines some of their members. Never fails: a failure is logged.
  ui::Task<void> _repairCustomProxyGroupsAfterUpdate(int64_t profileId);
  // A failed database delete reaches the caller (the list is restored); the clean-up of files
  // and caches after it is only logged.
  ui::Task<ui::Result<void>> deleteProfile(int64_t id);
  // Removes the profile's document and the core's provider files of it. Never fails.
  ui::Task<void> clearEffect(int64_t id);
  // Deletes every other profile of the subscription's kind once the panel's own subscription
  // profile exists; the deletions run without being waited for.
  void cleanupDuplicateSubscriptionProfiles();
  // Stores the profile; it becomes current when no profile is.
  void putProfile(Profile profile);
  // Updates the due profiles one after the other; a failure is logged and the next goes on.
  ui::Task<void> autoUpdateProfiles();

  // The core's configuration check: empty when it accepts the bytes, its error otherwise.
  ConfigValidator _validateBytes();

 private:
  const AppPath& Paths();
  ui::Task<void> DeleteWithoutWaiting(int64_t id);

  // A caller's coroutine may resume an operation after the action ended (the store went while it
  // awaited a download, the database or the core): each such operation holds this weakly and
  // stops where it finds it gone.
  std::shared_ptr<ProfilesAction*> self_ = std::make_shared<ProfilesAction*>(this);
  ui::TaskScope scope_;  // last: deletions started here end with the action
};

extern const ui::store::NotifierProvider<ProfilesAction> profilesActionProvider;

}  // namespace zelk::app
