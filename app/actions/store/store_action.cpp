/*
 * Saves the application's preferences after a pause, removes files that no known id owns, and
 * wipes the stored data before the exit. Saves and sweeps run in scope_, so they end with the
 * action, while the folders and the clearing of preferences come from process-wide links with
 * fallbacks. Clearing moves from the core's caches to the preferences, then to the database and
 * the profiles folder, and only then exits. A failed step ends it there, except that an error from
 * a cache is merely logged.
 */
#include "app/actions/store/store_action.h"

#include <charconv>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "app/actions/system/system_action.h"
#include "app/actions/system/system_shell.h"
#include "app/common/file/safe_file.h"
#include "app/common/print/print.h"
#include "app/common/schedule/debouncer.h"
#include "app/core/controller/core_controller.h"
#include "app/database/database.h"
#include "app/prefs/preferences.h"
#include "app/profile/profile_paths.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"

namespace zelk::app {
namespace {

StoreActionLinks& InstalledStoreLinks() {
  static StoreActionLinks* links = new StoreActionLinks();  // outlives every container
  return *links;
}

// The holder's asynchronous state once it has left loading.
template <class P>
ui::Task<typename P::State> Settled(ui::store::Container* container, const P* provider) {
  // Waits only while the state is still loading. The subscription has to stay alive across the
  // await, and the state is read again afterwards, so the caller gets the current one, which may
  // carry an error.
  if (container->read(*provider).loading) {
    ui::Completer<ui::Unit> settled;
    ui::store::Subscription sub = container->listen(*provider, [settled](const auto*, const auto& state) {
      if (!state.loading) settled.Complete(ui::Unit{});
    });
    co_await settled.future();
  }
  co_return container->read(*provider);
}

// The names of the directories directly inside the folder that read as an integer of 1 or more.
std::vector<int64_t> NumberedDirectories(const std::string& folder) {
  std::vector<int64_t> ids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    int64_t id = 0;
    auto [rest, failure] = std::from_chars(name.data(), name.data() + name.size(), id);
    // The whole name has to be the number: 12 gives 12, while 12a stops at the a, 0 and -3 fall
    // below 1, and a value too large for int64_t reports a failure.
    if (failure == std::errc() && rest == name.data() + name.size() && id >= 1) ids.push_back(id);
  }
  return ids;
}

ui::Task<std::string> ClearProviderFiles(CoreController* core, int64_t id) {
  // The error becomes text so that one profile's failure does not stop the others; an empty text
  // means there is nothing to log.
  ui::Result<std::string> answer = co_await core->clearEffect(id);
  if (!answer) co_return "clearEffect(" + std::to_string(id) + ") failed: " + ui::compactError(answer.error());
  co_return *answer;
}

}  // namespace

const ui::store::NotifierProvider<StoreAction> storeActionProvider{"storeActionProvider",
                                                                   ui::store::Lifetime::kKeepAlive};

void StoreAction::SetLinks(StoreActionLinks links) { InstalledStoreLinks() = std::move(links); }

const AppPath& StoreAction::Paths() { return InstalledStoreLinks().paths ? InstalledStoreLinks().paths() : appPath(); }

void StoreAction::savePreferencesDebounce() {
  // self_ dies with the action, so lock() then fails and a call that fires late does nothing.
  ui::debouncer().call(ui::FunctionTag::savePreferences, [self = std::weak_ptr(self_)] {
    if (auto action = self.lock()) (*action)->scope_.Spawn((*action)->SavePreferences());
  });
}

ui::Task<void> StoreAction::SavePreferences() {
  const auto shell = ref().read(systemShellProvider);
  if (!shell || !shell->saveConfig) co_return;
  // The configuration is read when the save runs, not when it was requested, so one write carries
  // the outcome of the whole burst.
  if (!co_await shell->saveConfig(ref().read(configProvider)))
    ui::commonPrint().log("Preferences save failed: the preferences were not written", ui::PrintLevel::warning);
}

ui::Task<ui::Result<void>> StoreAction::shakingStore() {
  // The sweep belongs to the action: when the store ends while it waits (for the stored lists,
  // the files or their deletion), the scope ends it and its caller gets a failure.
  ui::Future<ui::Result<void>> sweep = scope_.Start(Sweep());
  try {
    co_return co_await std::move(sweep);
  } catch (const ui::BrokenPromise&) {
    co_return ui::Fail(ui::Error::State("the store ended during the orphan sweep"));
  }
}

ui::Task<ui::Result<void>> StoreAction::Sweep() {
  ui::store::Container* container = &ref().container();
  // An id missing from a list that did not load would take that profile's files with it.
  const auto storedProfiles = co_await Settled(container, &profilesStreamProvider);
  if (storedProfiles.error) co_return ui::Fail(*storedProfiles.error);
  const auto scripts = co_await Settled(container, &scriptsProvider);
  if (scripts.error) co_return ui::Fail(*scripts.error);
  ui::Result<std::string> home = Paths().homeDirPath();
  if (!home) co_return ui::Fail(home.error());

  // Ids from both the current list and the stored one are kept, so a profile present in just one
  // of them does not lose its files.
  std::vector<int64_t> profileIds;
  for (const Profile& p : ref().read(profilesProvider)) profileIds.push_back(p.id);
  for (const Profile& p : storedProfiles.data.value_or(std::vector<Profile>{})) profileIds.push_back(p.id);
  std::vector<int64_t> scriptIds;
  for (const Script& s : scripts.data.value_or(std::vector<Script>{})) scriptIds.push_back(s.id);

  const std::vector<std::string> orphans = co_await shakingProfileTask(profileIds, scriptIds, *home);
  std::vector<ui::Future<ui::Result<void>>> deletions;
  for (const std::string& path : orphans)
    deletions.push_back(ui::OnWorker([path] { return ui::safeDeletePath(path); }));
  std::optional<ui::Error> failure;
  // The deletions are already under way; each is awaited even after one fails, and the first error
  // is the one returned.
  for (auto& deletion : deletions) {
    ui::Result<void> deleted = co_await std::move(deletion);
    if (!deleted && !failure) failure = deleted.error();
  }
  if (failure) co_return ui::Fail(*failure);
  co_return ui::Result<void>{};
}

ui::Task<ui::Result<void>> StoreAction::handleClear() {
  // A save still pending would write the preferences back after they are cleared.
  ui::debouncer().cancel(ui::FunctionTag::savePreferences);

  ui::Result<std::string> providersRoot = Paths().getProvidersRootPath();
  if (!providersRoot) co_return ui::Fail(providersRoot.error());
  // Folders can remain for profiles that are no longer listed. Profiles 3 and 5 with folders 5 and
  // 8 give 3, 5 and 8, and the set makes the core clear each id once.
  std::set<int64_t> ids;
  for (const Profile& p : ref().read(profilesProvider)) ids.insert(p.id);
  for (int64_t id : co_await ui::OnWorker([root = *providersRoot] { return NumberedDirectories(root); }))
    ids.insert(id);

  CoreController* core = ref().read(coreHandlerProvider);
  std::vector<ui::Future<std::string>> answers;
  for (int64_t id : ids) answers.push_back(scope_.Start(ClearProviderFiles(core, id)));
  for (auto& answer : answers) {
    const std::string text = co_await std::move(answer);
    if (!text.empty()) ui::commonPrint().log(text, ui::PrintLevel::warning);
  }

  const auto& clear = InstalledStoreLinks().clearPreferences;
  // A false answer stops here, with the database and the profiles folder still in place.
  if (!co_await (clear ? clear() : preferences().clearPreferences())) {
    co_return ui::Fail(ui::Error::Io("the preferences could not be cleared"));
  }
  ui::commonPrint().log("clear preferences");

  db::Database* database = ref().read(databaseProvider);
  database->close();
  // The close runs after the statements already issued; a statement after it answers once the
  // file is closed, so nothing writes it while it is deleted.
  (void)co_await database->run<int>([](SQLite::Database&) { return 0; });

  ui::Result<std::string> databaseFile = Paths().databasePath();
  if (!databaseFile) co_return ui::Fail(databaseFile.error());
  ui::Result<std::string> profiles = Paths().profilesPath();
  if (!profiles) co_return ui::Fail(profiles.error());
  // The database file goes first; if it cannot be deleted, the profiles folder is left alone and
  // the exit does not happen.
  ui::Result<void> deleted = co_await ui::OnWorker([file = *databaseFile, dir = *profiles]() -> ui::Result<void> {
    if (auto r = ui::safeDelete(file); !r) return r;
    return ui::safeDelete(dir, /*recursive=*/true);
  });
  if (!deleted) co_return ui::Fail(deleted.error());

  // Reached only once the preferences, the database file and the profiles folder were cleared; the
  // result is that of the exit itself.
  co_return co_await ref().notifier(systemActionProvider).handleExit();
}

}  // namespace zelk::app
