#include "app/actions/setup/setup_inputs.h"

#include <utility>

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
#include "app/providers/config_state.h"
#include "app/providers/group_views.h"
#include "app/providers/query_notifier.h"
#include "app/settings/config.h"

namespace zelk::app {

ui::Task<ui::Result<SetupState>> ReadSetupState(ui::store::Container& container, std::optional<int64_t> profileId) {
  SetupState state;
  state.profileId = profileId;
  const std::optional<Profile> profile = container.read(profileProvider(profileId));
  state.overwriteType = profile ? profile->overwriteType : OverwriteType::standard;
  state.profileLastUpdateDate = profile ? profile->lastUpdateDate : std::nullopt;
  state.dns = container.read(patchVortaConfigProvider).dns;
  state.overrideDns = container.read(overrideDnsProvider);
  if (profileId) {
    db::Database& db = *container.read(databaseProvider);
    switch (state.overwriteType) {
      case OverwriteType::standard: {
        auto added = co_await db.rulesDao().queryAddedRules(*profileId).get();
        if (!added) co_return ui::Fail(added.error());
        state.addedRules = std::move(*added);
        break;
      }
      case OverwriteType::custom: {
        auto rules = co_await db.rulesDao().queryProfileCustomRules(*profileId).get();
        if (!rules) co_return ui::Fail(rules.error());
        auto groups = co_await db.proxyGroupsDao().query(*profileId).get();
        if (!groups) co_return ui::Fail(groups.error());
        state.rules = std::move(*rules);
        state.proxyGroups = std::move(*groups);
        break;
      }
      case OverwriteType::script:
        if (profile && profile->scriptId) {
          auto script = co_await db.scriptsDao().get(*profile->scriptId).get();
          if (!script) co_return ui::Fail(script.error());
          state.script = std::move(*script);
        }
        break;
    }
  }
  if (state.overwriteType == OverwriteType::standard && profile) state.matchTarget = profile->matchTarget;
  co_return state;
}

UpdateParams ReadUpdateParams(ui::store::Container& container) {
  const PatchVortaConfig& patch = container.read(patchVortaConfigProvider);
  const NetworkProps& network = container.read(networkSettingProvider);
  UpdateParams p;
  p.tun = patch.tun;
  p.tun.autoRoute = true;
  p.tun.routeAddress.clear();
  p.mixedPort = patch.mixedPort;
  p.allowLan = patch.allowLan;
  p.findProcessMode = patch.findProcessMode;
  p.mode = patch.mode;
  p.logLevel = patch.logLevel;
  p.ipv6 = patch.ipv6;
  p.tcpConcurrent = patch.tcpConcurrent;
  p.externalController = patch.externalController;
  p.unifiedDelay = patch.unifiedDelay;
  p.authentication = network.authentication.credentials();
  p.geoAutoUpdate = patch.geoAutoUpdate;
  p.geoUpdateInterval = patch.geoUpdateInterval;
  return p;
}

std::string UserOrDefaultTestUrl(const std::string& userUrl) {
  const auto first = userUrl.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return AppSettingProps::kDefaultTestUrl;
  const std::string url = userUrl.substr(first, userUrl.find_last_not_of(" \t\r\n") - first + 1);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.starts_with(scheme) && url.size() > scheme.size() && url[scheme.size()] != '/') return url;
  }
  return AppSettingProps::kDefaultTestUrl;
}

}  // namespace zelk::app
