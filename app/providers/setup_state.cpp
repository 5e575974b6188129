/*
 * Gathers what a profile's setup needs: DNS settings, the overwrite type, and the rules, groups or
 * script that this type calls for. Build collects the watched inputs and finishes at once when it
 * can; for custom rules and scripts it starts ReadRows, which delivers the state later. The last
 * complete state is carried through loading and failure. readySetupState waits for a holder to
 * settle, for callers that need one result.
 */
#include "app/providers/setup_state.h"

#include <utility>

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/group_views.h"

namespace zelk::app {

using ui::store::Lifetime;
using ui::store::Ref;

namespace {

// What of a profile its setup state depends on; a change of anything else (a selection, the
// label) computes nothing again.
struct ProfileInputs {
  bool exists = false;
  OverwriteType overwriteType = OverwriteType::standard;
  std::optional<int64_t> lastUpdateDate;
  std::optional<int64_t> scriptId;
  std::optional<std::string> matchTarget;
  bool operator==(const ProfileInputs&) const = default;
};

}  // namespace

const ui::store::NotifierFamily<SetupStateNotifier, std::optional<int64_t>> setupStateProvider{"setupStateProvider",
                                                                                               Lifetime::kAutoDispose};

// Complete states pass through here, so that last_ is what Loading and Failure can still carry.
AsyncValue<SetupState> SetupStateNotifier::Ready(SetupState state) {
  last_ = state;
  return AsyncValue<SetupState>::Data(std::move(state));
}

AsyncValue<SetupState> SetupStateNotifier::Build(Ref& ref) {
  const uint64_t generation = ++generation_;  // a read still in flight is stale from here on
  const ProfileInputs profile = ref.watch(profileProvider(profile_id_), [](const std::optional<Profile>& p) {
    if (!p) return ProfileInputs{};
    return ProfileInputs{true, p->overwriteType, p->lastUpdateDate, p->scriptId, p->matchTarget};
  });
  SetupState state;
  state.profileId = profile_id_;
  state.overwriteType = profile.overwriteType;
  state.profileLastUpdateDate = profile.lastUpdateDate;
  state.dns = ref.watch(patchVortaConfigProvider, [](const PatchVortaConfig& p) { return p.dns; });
  state.overrideDns = ref.watch(overrideDnsProvider);
  if (state.overwriteType == OverwriteType::standard && profile.exists) state.matchTarget = profile.matchTarget;
  // Without a profile id there are no rows to look up, and the code below dereferences the id.
  if (!profile_id_) return Ready(std::move(state));

  switch (state.overwriteType) {
    case OverwriteType::standard: {
      // This list is watched, so an edited rule runs Build again; no separate read is needed.
      const AsyncValue<std::vector<Rule>>& added = ref.watch(addedRulesStreamProvider(*profile_id_));
      if (added.error) return AsyncValue<SetupState>::Failure(*added.error, last_);
      if (added.loading || !added.data) return AsyncValue<SetupState>::Loading(last_);
      state.addedRules = *added.data;
      return Ready(std::move(state));
    }
    case OverwriteType::script:
      // A script profile with no script chosen is complete as it is. Leaving here also guarantees
      // that ReadRows finds a scriptId to dereference.
      if (!profile.scriptId) return Ready(std::move(state));
      break;
    case OverwriteType::custom:
      break;
  }
  // These rows are read once for each Build, not watched. The generation goes along so that the
  // read can tell whether it is still the latest.
  scope_.Spawn(ReadRows(ref.read(databaseProvider), std::move(state), profile.scriptId, generation));
  return AsyncValue<SetupState>::Loading(last_);
}

ui::Task<void> SetupStateNotifier::ReadRows(db::Database* db, SetupState state, std::optional<int64_t> scriptId,
                                            uint64_t generation) {
  std::optional<ui::Error> failure;
  const int64_t id = *state.profileId;
  if (state.overwriteType == OverwriteType::custom) {
    auto rules = co_await db->rulesDao().queryProfileCustomRules(id).get();
    if (rules) {
      // Both lists must arrive: if either query fails, the whole state fails and no half-filled
      // one is shown.
      auto groups = co_await db->proxyGroupsDao().query(id).get();
      if (groups) {
        state.rules = std::move(*rules);
        state.proxyGroups = std::move(*groups);
      } else {
        failure = groups.error();
      }
    } else {
      failure = rules.error();
    }
  } else {
    auto script = co_await db->scriptsDao().get(*scriptId).get();
    if (script) {
      state.script = std::move(*script);
    } else {
      failure = script.error();
    }
  }
  // While the queries were awaited the holder may have been disposed or built again; an older
  // result must overwrite neither the state nor last_.
  if (!mounted() || generation != generation_) co_return;
  if (failure) {
    setValue(AsyncValue<SetupState>::Failure(*failure, last_));
  } else {
    setValue(Ready(std::move(state)));
  }
}

const ui::store::DerivedProvider<std::optional<SetupState>> currentSetupStateProvider{
    "currentSetupStateProvider", Lifetime::kAutoDispose, [](Ref& ref) {
      const std::optional<int64_t> id = ref.watch(currentProfileIdProvider);
      return ref.watch(setupStateProvider(id), [](const AsyncValue<SetupState>& v) { return v.data; });
    }};

// Listening fires at once, so a holder that is already settled completes the future without a
// further change.
ui::Task<ui::Result<SetupState>> readySetupState(ui::store::Container& container, std::optional<int64_t> profileId) {
  ui::Completer<ui::Result<SetupState>> ready;
  // The subscription also keeps the holder, and the computation it waits for, alive.
  ui::store::Subscription sub = container.listen(
      setupStateProvider(profileId),
      [ready](const AsyncValue<SetupState>*, const AsyncValue<SetupState>& v) {
        // Loading values are skipped even when they carry the last state, so the caller gets no
        // outdated setup.
        if (v.loading) return;
        if (v.error) {
          ready.Complete(ui::Fail(*v.error));
        } else {
          ready.Complete(*v.data);
        }
      },
      /*fire_immediately=*/true);
  co_return co_await ready.future();
}

}  // namespace zelk::app
