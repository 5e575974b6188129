/*
 * Surrounds the core's calls with the local disk and checking work they need: init fills the home
 * directory before the core hears of it, getConfig finds the profile file and vets the reply, and
 * getProxiesGroups turns the raw proxies into groups. Every core call here goes through handler_,
 * so a substitute handler sees the same sequence. The first step that fails ends the call, and its
 * error goes back to the caller.
 */
#include "app/core/controller/core_controller.h"

#include <filesystem>
#include <fstream>

#include "app/common/print/print.h"
#include "app/platform/platform.h"
#include "app/prefs/preferences.h"
#include "app/profile/profile_paths.h"
#include "app/realprofile/group_list.h"

namespace zelk::app {
namespace {

ui::Result<void> CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return ui::Fail(ui::Error::FromErrno("Unable to load asset " + from.string(), errno));
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  // Pushes buffered bytes out now, so a failed write shows in the stream state tested next rather
  // than going unnoticed in the destructor.
  out.flush();
  if (!out) return ui::Fail(ui::Error::FromErrno("Unable to write " + to.string(), errno));
  return {};
}

}  // namespace

CoreController::CoreController(std::shared_ptr<CoreService> service, CoreControllerPaths paths,
                               std::shared_ptr<CoreHandlerInterface> handler)
    : paths_(std::move(paths)), service_(std::move(service)), handler_(std::move(handler)) {
  // Must use the member service_, because the parameter was already moved from in the initialiser
  // list.
  if (!handler_) handler_ = std::make_shared<CoreServiceHandler>(service_);
}

CoreController& CoreController::instance() {
  // The deleter does nothing because CoreService::instance() is not owned here; a normal one would
  // delete the process-wide object.
  static CoreController controller(std::shared_ptr<CoreService>(&CoreService::instance(), [](CoreService*) {}),
                                   CoreControllerPaths{Preferences::DataDir(), executableDir() + "/assets"});
  return controller;
}

ui::Result<void> CoreController::PrepareHomeDir() const {
  std::error_code ec;
  std::filesystem::create_directories(paths_.homeDir, ec);
  if (ec) return ui::Fail(ui::Error::Io("Unable to create " + paths_.homeDir + ": " + ec.message(), ec.value()));
  for (const char* name : kGeoDatabases) {
    auto target = std::filesystem::path(paths_.homeDir) / name;
    // A file already present is kept, whatever its content, so a user's own database survives. If
    // the check itself errors, it reads as absent and a copy is tried.
    if (std::filesystem::exists(target, ec)) continue;
    auto copied = CopyFile(std::filesystem::path(paths_.assetsDir) / "data" / name, target);
    if (!copied) {
      ui::commonPrint().log("Failed to initialize geo data: " + copied.error().Text(), ui::PrintLevel::error);
      return copied;
    }
  }
  return {};
}

ui::Task<ui::Result<bool>> CoreController::init(int64_t version) {
  if (auto prepared = PrepareHomeDir(); !prepared) co_return ui::Fail(prepared.error());
  co_return co_await handler_->init(InitParams{paths_.homeDir, version});
}

ui::Task<ui::Result<Json>> CoreController::getConfig(int64_t profileId) {
  const std::string profilesDir = paths_.homeDir + "/profiles";
  // Runs before the path lookup, so the existence check sees the directory as the migration leaves
  // it.
  if (auto moved = migrateLegacySubscriptionProfileFiles(profilesDir); !moved) co_return ui::Fail(moved.error());
  std::string path = profileDiskPath(profilesDir, profileId);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) co_return ui::Fail(ui::Error::State("Profile file not found"));
  auto reply = co_await handler_->getConfig(path);
  if (!reply) co_return ui::Fail(reply.error());
  if (!reply->has_value()) co_return ui::Fail(CoreFailure("empty_result", "Core returned an empty config result"));
  Json config = std::move(**reply);
  // Has to precede the edit below: once "rules" is set, the object can no longer be empty.
  if (config.empty()) co_return ui::Fail(ui::Error::State("getConfig returned empty config"));
  // "rules" is written even when the core sent no "rule"; its value is then null.
  Json rules = config.contains("rule") ? config["rule"] : Json(nullptr);
  config.erase("rule");
  config["rules"] = std::move(rules);
  // Looked up after the erase and insert, so no iterator is held across a change to the object.
  auto proxies = config.find("proxies");
  auto providers = config.find("proxy-providers");
  bool hasProxies = proxies != config.end() && proxies->is_array() && !proxies->empty();
  bool hasProviders = providers != config.end() && providers->is_object() && !providers->empty();
  // One non-empty source is enough: an empty "proxies" array with "proxy-providers" {"p":{}}
  // passes, while the empty array alone fails.
  if (!hasProxies && !hasProviders) co_return ui::Fail(ui::Error::State("getConfig has no proxies"));
  co_return config;
}

ui::Task<ui::Result<std::vector<Group>>> CoreController::getProxiesGroups(std::string defaultTestUrl, DelayMap delayMap,
                                                                          SelectedMap selectedMap,
                                                                          ProxiesSortType sortType) {
  auto reply = co_await handler_->getProxies();
  if (!reply) co_return ui::Fail(reply.error());
  ComputeGroupsState state{{}, sortType, std::move(delayMap), std::move(selectedMap), std::move(defaultTestUrl)};
  // Without a reply, proxiesData stays empty and the groups are still computed from it, rather
  // than reporting an error.
  if (reply->has_value()) {
    auto data = ProxiesData::fromJson(**reply);
    if (!data) co_return ui::Fail(data.error());
    state.proxiesData = std::move(*data);
  }
  co_return co_await toGroupsTask(std::move(state));
}

}  // namespace zelk::app
