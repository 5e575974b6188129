/*
 * Carries out the profile intents as coroutines over the profile list, the database, the core and
 * the installed links. An update downloads and checks first, then stores the record, repairs
 * custom groups and finally schedules an apply, so the apply comes after the repair. A deletion
 * removes the record before its files and core caches, then chooses another current profile or
 * stops the proxy. Since the action can be destroyed at a suspension, operations hold a weak
 * handle to it and test that handle before they use the store again.
 */
#include "app/actions/profiles/profiles_action.h"

#include <utility>
#include <vector>

#include "app/actions/setup/setup_action.h"
#include "app/common/file/safe_file.h"
#include "app/common/print/print.h"
#include "app/common/print/uncaught_error.h"
#include "app/common/utils/sensitive.h"
#include "app/core/controller/core_controller.h"
#include "app/core/rpc/rpc.h"
#include "app/database/database.h"
#include "app/database/proxy_groups_dao.h"
#include "app/profile/profile_paths.h"
#include "app/profile/sanitize.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"

namespace zelk::app {
namespace {

// One set of links for the process, created at first use and replaced as a whole by SetLinks.
ProfilesActionLinks& InstalledProfilesLinks() {
  static ProfilesActionLinks* links = new ProfilesActionLinks();  // outlives every container
  return *links;
}

ui::Error Ended() { return ui::Error::State("the profiles action ended"); }

std::string FailureWithTrace(const ui::Error& error) { return ui::compactError(error) + "\n" + error.StackTrace(); }

// Whether the interval since the profile's last update has passed; a profile never updated is due.
bool Due(const Profile& profile, std::chrono::system_clock::time_point now) {
  if (!profile.lastUpdateDate) return true;
  const auto last = std::chrono::system_clock::time_point(std::chrono::milliseconds(*profile.lastUpdateDate));
  // Strictly earlier: with a 24 h interval, a last update 25 h ago is due, one 1 h ago is not, and
  // one exactly 24 h ago is not yet.
  return last + profile.autoUpdateDuration < now;
}

}  // namespace

const ui::store::NotifierProvider<ProfilesAction> profilesActionProvider{"profilesActionProvider",
                                                                         ui::store::Lifetime::kKeepAlive};

void ProfilesAction::SetLinks(ProfilesActionLinks links) { InstalledProfilesLinks() = std::move(links); }

const AppPath& ProfilesAction::Paths() {
  return InstalledProfilesLinks().paths ? InstalledProfilesLinks().paths() : appPath();
}

ConfigValidator ProfilesAction::_validateBytes() {
  CoreController* core = ref().read(coreHandlerProvider);
  // Captures the core pointer and not the action, so a download that outlives the action can still
  // run its check. A failed call is folded into the returned text, which the download treats like
  // a refusal.
  return [core](std::string bytes) -> ui::Task<std::string> {
    ui::Result<std::string> checked = co_await core->validateConfigBytes(std::move(bytes));
    co_return checked ? *checked : checked.error().Message();
  };
}

ui::Task<ui::Result<void>> ProfilesAction::updateProfile(Profile profile) {
  // Too early counts as success with nothing done, so callers need no special case during
  // start-up.
  if (!ref().read(initProvider)) co_return ui::Result<void>{};
  // A copy: the download's frame refers to it until it ends.
  const auto download = InstalledProfilesLinks().update;
  if (!download) co_return ui::Fail(ui::Error::State("profile downloads are not available"));
  // Taken now because the profile is moved into the download below.
  const int64_t id = profile.id;
  // Tells a new profile, absent from the list and to be added, from a stored one that disappears
  // during the download.
  const bool wasStored = getProfile(ref().read(profilesProvider), id) != nullptr;
  const std::weak_ptr alive(self_);
  ui::Result<Profile> updated = co_await download(std::move(profile), _validateBytes());
  // Must come before any use of ref(): once the handle has expired, this object is gone and only
  // locals may be touched.
  if (alive.expired()) co_return ui::Fail(Ended());
  if (!updated) co_return ui::Fail(updated.error());
  // Deleted while it downloaded: storing it would bring the profile back.
  if (wasStored && !getProfile(ref().read(profilesProvider), id)) {
    ui::commonPrint().log("profile " + std::to_string(id) + " was deleted during its update; the download is dropped",
                          ui::PrintLevel::warning);
    // The late download has already written its document, so the file and the core's caches are
    // removed again.
    co_await clearEffect(id);
    co_return ui::Result<void>{};
  }
  ref().notifier(profilesProvider).put(*updated);
  if (updated->overwriteType == OverwriteType::custom) {
    co_await _repairCustomProxyGroupsAfterUpdate(id);
    if (alive.expired()) co_return ui::Fail(Ended());
  }
  // Read after the waits, so a profile the user switched to or away from meanwhile is judged by
  // its present state.
  if (ref().read(currentProfileIdProvider) == std::optional<int64_t>(id)) {
    ref().notifier(setupActionProvider).applyProfileDebounce();
  }
  co_return ui::Result<void>{};
}

ui::Task<void> ProfilesAction::_repairCustomProxyGroupsAfterUpdate(int64_t profileId) {
  auto failed = [](const ui::Error& error) {
    ui::commonPrint().log("repair custom proxy-groups failed: " + FailureWithTrace(error), ui::PrintLevel::warning);
  };
  try {
    const std::weak_ptr alive(self_);
    db::Database* database = ref().read(databaseProvider);
    ui::Result<std::vector<ProxyGroup>> groups = co_await database->proxyGroupsDao().query(profileId).get();
    if (alive.expired()) co_return;
    if (!groups) co_return failed(groups.error());
    // Without custom groups there is nothing to repair, and the core is not asked for the
    // configuration.
    if (groups->empty()) co_return;
    ui::Result<Json> config = co_await ref().read(coreHandlerProvider)->getConfig(profileId);
    if (alive.expired()) co_return;  // the database went with the store
    if (!config) co_return failed(config.error());
    // For example, groups {A, gone} and {gone} over a document that defines just A become {A} and
    // {DIRECT}, with droppedRefs = 2.
    SanitizedProxyGroups sanitized = sanitizeCustomProxyGroups(*groups, *config);
    const std::string id = std::to_string(profileId);
    // No member was lost, so the stored rows are left untouched; subscription groups still named
    // by them are merely noted in the log.
    if (sanitized.droppedRefs == 0) {
      if (sanitized.retainedSubscriptionGroups > 0) {
        ui::commonPrint().log("custom proxy-groups will retain " +
                              std::to_string(sanitized.retainedSubscriptionGroups) +
                              " subscription group(s) for profile " + id);
      }
      co_return;
    }
    db::Batch batch;
    if (auto set = db::ProxyGroupsDao::setAllWithBatch(profileId, batch, sanitized.groups); !set)
      co_return failed(set.error());
    // The database pointer is still good here, as nothing was awaited since the last check of the
    // handle. After this wait the action is not used again.
    if (auto written = co_await database->runBatch(std::move(batch)); !written) co_return failed(written.error());
    ui::commonPrint().log("repaired custom proxy-groups for profile " + id +
                              " (dropped=" + std::to_string(sanitized.droppedRefs) +
                              ", retainedSubGroups=" + std::to_string(sanitized.retainedSubscriptionGroups) + ")",
                          ui::PrintLevel::warning);
  } catch (...) {
    failed(ui::Error::FromCurrentException());
  }
}

ui::Task<ui::Result<void>> ProfilesAction::deleteProfile(int64_t id) {
  const std::weak_ptr alive(self_);
  // The record goes first: if that fails, the files and the core's caches are still there for the
  // profile that stays.
  ui::Result<void> deleted = co_await ref().notifier(profilesProvider).del(id);
  if (alive.expired()) co_return ui::Fail(Ended());
  if (!deleted) co_return ui::Fail(deleted.error());
  co_await clearEffect(id);
  if (alive.expired()) co_return ui::Fail(Ended());
  auto& current = ref().notifier(currentProfileIdProvider);
  // Deleting a profile that is not current changes neither the selection nor the running state.
  if (current.value() != std::optional<int64_t>(id)) co_return ui::Result<void>{};
  const std::vector<Profile>& remaining = ref().read(profilesProvider);
  if (!remaining.empty()) {
    current.setValue(remaining.front().id);
    co_return ui::Result<void>{};
  }
  current.setValue(std::nullopt);
  // The deletion has already happened by now, so a failed stop is logged and the caller still gets
  // success.
  if (auto stopped = co_await ref().notifier(setupActionProvider).setRunning(false); !stopped) {
    ui::commonPrint().log("stop after deleting the last profile failed: " + ui::compactError(stopped.error()),
                          ui::PrintLevel::warning);
  }
  co_return ui::Result<void>{};
}

ui::Task<void> ProfilesAction::clearEffect(int64_t id) {
  const std::string name = std::to_string(id);
  // An unknown folder skips the files only; the core is still asked to clear its part.
  if (ui::Result<std::string> profiles = Paths().profilesPath(); !profiles) {
    ui::commonPrint().log("clearEffect(" + name + ") failed: " + ui::compactError(profiles.error()),
                          ui::PrintLevel::warning);
  } else {
    std::vector<std::string> files = {profileDiskPath(*profiles, id)};
    // The subscription profile may also have a document under its older path; leaving that one
    // would keep part of a deleted profile on disk.
    if (id == kSubscriptionProfileId) files.push_back(legacySubscriptionProfileDiskPath(*profiles));
    const std::weak_ptr alive(self_);
    // The worker owns the list of paths and touches nothing of the action. It stops at the first
    // path that cannot be deleted.
    ui::Result<void> deleted = co_await ui::OnWorker([files = std::move(files)]() -> ui::Result<void> {
      for (const auto& file : files) {
        if (auto r = ui::safeDelete(file, /*recursive=*/true); !r) return r;
      }
      return {};
    });
    if (alive.expired()) co_return;
    if (!deleted) {
      ui::commonPrint().log("clearEffect(" + name + ") failed: " + ui::compactError(deleted.error()),
                            ui::PrintLevel::warning);
    }
  }
  ui::Result<std::string> answer = co_await ref().read(coreHandlerProvider)->clearEffect(id);
  if (!answer) {
    // The log level depends on the kind of failure, so a lost link can be logged more quietly than
    // an error of the core.
    ui::commonPrint().log("clearEffect(" + name + ") failed: " + ui::compactError(answer.error()),
                          coreFailureLogLevel(answer.error()));
  } else if (!answer->empty()) {
    ui::commonPrint().log(*answer, ui::PrintLevel::warning);
  }
}

void ProfilesAction::cleanupDuplicateSubscriptionProfiles() {
  std::vector<int64_t> duplicates;
  try {
    const std::vector<Profile>& profiles = ref().read(profilesProvider);
    const Profile* subscription = getProfile(profiles, kSubscriptionProfileId);
    if (!subscription || subscription->url.empty()) return;
    for (const Profile& p : profiles) {
      if (p.id == kSubscriptionProfileId || p.url.empty() || p.url.find("subscribe") == std::string::npos) continue;
      // The URL carries the user's subscription token: only its masked form reaches the log.
      ui::commonPrint().log("清理重复的订阅配置: id=" + std::to_string(p.id) + ", url=" + ui::filterUrls(p.url));
      duplicates.push_back(p.id);
    }
  } catch (...) {
    ui::commonPrint().log("清理重复订阅配置失败: " + ui::Error::FromCurrentException().Text());
    return;
  }
  // Each deletion changes the list: they start once the walk is over.
  for (int64_t id : duplicates) scope_.Spawn(DeleteWithoutWaiting(id));
}

ui::Task<void> ProfilesAction::DeleteWithoutWaiting(int64_t id) {
  // Nobody awaits this coroutine, so a failure has no caller to go to and is reported here.
  if (auto deleted = co_await deleteProfile(id); !deleted) ReportUncaughtError(deleted.error());
}

void ProfilesAction::putProfile(Profile profile) {
  const int64_t id = profile.id;
  ref().notifier(profilesProvider).put(std::move(profile));
  auto& current = ref().notifier(currentProfileIdProvider);
  // An existing selection is left alone, so adding a profile does not switch the user away from
  // the current one.
  if (!current.value()) current.setValue(id);
}

ui::Task<void> ProfilesAction::autoUpdateProfiles() {
  if (!ref().read(initProvider)) co_return;
  const std::weak_ptr alive(self_);
  std::vector<int64_t> ids;
  // Ids are collected first because the list can change during each awaited update, which would
  // break a walk over it.
  for (const Profile& p : ref().read(profilesProvider)) ids.push_back(p.id);
  for (int64_t id : ids) {
    // Each profile as it is stored now: one deleted during an earlier update is not brought back.
    const Profile* stored = getProfile(ref().read(profilesProvider), id);
    if (!stored || stored->id == kSubscriptionProfileId || !stored->autoUpdate) continue;
    const auto now = InstalledProfilesLinks().now ? InstalledProfilesLinks().now() : std::chrono::system_clock::now();
    if (!Due(*stored, now) || stored->url.empty()) continue;
    ui::Result<void> updated = ui::Fail(ui::Error::State("the update did not finish"));
    try {
      // Passed by value, so the update has its own copy and the pointer into the list is not
      // needed once it suspends.
      updated = co_await updateProfile(*stored);
    } catch (...) {
      updated = ui::Fail(ui::Error::FromCurrentException());
    }
    if (!updated) ui::commonPrint().log(ui::compactError(updated.error()), ui::PrintLevel::warning);
    // An ended action shows up as a failed update; without this check the loop would go on to read
    // the destroyed store.
    if (alive.expired()) co_return;
  }
}

}  // namespace zelk::app
