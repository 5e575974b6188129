/*
 * Keeps the desktop tray in step with the store and turns tray events into actions. Store changes,
 * icon activations and menu requests all become tasks in one scope, and a failure ends in the log
 * under kTrayFailure. CreateAppTray builds the chain from the native item up to AppTray; the
 * manager then subscribes to that tray's events in its constructor, so the tray has to exist
 * first.
 */
#include "app/manager/tray/tray_manager.h"

#include <filesystem>

#include "app/actions/system/system_action.h"
#include "app/common/print/print.h"
#include "app/platform/platform.h"
#include "app/providers/app_state.h"
#include "app/providers/shell_state.h"
#include "app/tray/sni_tray.h"
#include "app/window/log_failure.h"

namespace zelk::app {
namespace {
constexpr const char* kTrayFailure = "Tray operation failed: ";
}  // namespace

TrayManager::TrayManager(ui::store::Container& container, std::shared_ptr<AppTray> tray, AppTrayLinks links)
    : container_(container), tray_(std::move(tray)), links_(std::move(links)) {
  events_ = tray_->tray().events().Listen([this](const TrayEvent& e) { OnEvent(e); });
  state_sub_ =
      container_.listen(trayStateProvider, [this](const TrayState*, const TrayState&) { scope_.Spawn(RefreshTray()); });
  // The menu's labels follow the language; the first locale loaded is no change.
  locale_sub_ = container_.listen(
      loadedLocaleProvider, [this](const std::optional<std::string>* previous, const std::optional<std::string>& next) {
        // Compares against an earlier, present locale: nothing to "en" spawns no refresh, "en" to
        // "zh_CN" does, and so does a present locale becoming empty.
        if (previous && previous->has_value() && *previous != next) scope_.Spawn(RefreshTray());
      });
}

TrayManager::~TrayManager() { dispose(); }

void TrayManager::dispose() {
  // Ends the sources of new tasks only; refreshes already spawned stay with scope_ until it is
  // destroyed.
  events_.Cancel();
  state_sub_.reset();
  locale_sub_.reset();
}

ui::Task<void> TrayManager::RefreshTray() {
  return LogFailureOf(kTrayFailure, container_.notifier(systemActionProvider).updateTray(), ui::PrintLevel::error);
}

void TrayManager::OnEvent(TrayEvent event) {
  switch (event) {
    case TrayEvent::iconActivated:
      // An empty std::function throws when called, so an unset link is tested here first.
      if (links_.showWindow) scope_.Spawn(LogFailureOf(kTrayFailure, links_.showWindow(), ui::PrintLevel::error));
      break;
    case TrayEvent::menuRequested:
      scope_.Spawn(LogFailureOf(kTrayFailure, tray_->tray().openMenu(), ui::PrintLevel::error));
      break;
    case TrayEvent::menuItemSelected:
      break;  // the toolkit draws on demand: no rendering to resume
  }
}

std::shared_ptr<AppTray> CreateAppTray(std::string assetsRoot, AppTrayLinks links) {
  // The native side reports to the client, which it outlives by no more than the process.
  auto client = std::make_shared<std::weak_ptr<Tray>>();
  // The channel must exist before the Tray that is built on it, so the holder is filled
  // afterwards; a call that finds no Tray, too early or after its end, is dropped.
  auto sni = std::make_shared<SniTray>([client](const std::string& method, const nlohmann::ordered_json& args) {
    if (auto tray = client->lock()) tray->handleNativeCall(method, args);
  });
  auto tray = std::make_shared<Tray>(sni, std::move(assetsRoot), TrayStableId());
  *client = tray;
  return std::make_shared<AppTray>(tray, std::move(links));
}

std::string DefaultTrayAssetsRoot() {
  const std::string exe = executablePath();
  if (exe.empty()) return "data";
  return (std::filesystem::path(exe).parent_path() / "data").string();
}

std::unique_ptr<TrayManager> InstallTrayManager(ui::store::Container& container, std::shared_ptr<AppTray> tray,
                                                AppTrayLinks links) {
  return std::make_unique<TrayManager>(container, std::move(tray), std::move(links));
}

}  // namespace zelk::app
