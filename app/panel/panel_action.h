// PanelAction: what the start-up and the connectivity handler ask of the account panel: the
// cached account data and API address back at start, the background refresh of the account,
// the recovery when the network returns (the silent re-login and the refresh signal for the
// home page's loader) and the update check. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/common/json/json_reader.h"
#include "app/panel/panel_account.h"
#include "app/panel/panel_api.h"
#include "app/remoteconfig/config_service.h"

namespace zelk::app {

struct PanelActionLinks {
  ConfigService* service = nullptr;
  PanelApi* panel = nullptr;
  SecurePreferences* secure = nullptr;
  // The signed-in session, when the application has one.
  PanelAccount* account = nullptr;
  // The release description when a newer version is published, else none (Request::checkForUpdate).
  std::function<ui::Task<std::optional<ui::Json>>()> checkForUpdate;
  std::function<bool()> autoCheckUpdate;
  std::function<bool()> silentLaunch;
  std::function<void()> showWindow;
  // The announcement of the release (the notes, the force flag, the version): true when the
  // user chose to update. Unset: a message dialog with the notes under the version.
  std::function<ui::Task<std::optional<bool>>(std::string notes, bool force, std::string version)> discoverDialog;
  // The download flow once the user accepted the update: the link (empty when none), the force
  // flag, the version and the installer's published SHA-256.
  std::function<ui::Task<void>(std::string link, bool force, std::string version, std::optional<std::string> sha256)>
      runDownloadFlow;
  std::function<ui::TimePoint()> now;
  ui::Duration uiReadyDelay = std::chrono::milliseconds(600);
  ui::Duration hostRetryDelay = std::chrono::milliseconds(600);
  ui::Duration restoredSettleDelay = std::chrono::milliseconds(300);
};

class PanelAction {
 public:
  static constexpr ui::Duration kNetworkRestoredInterval = std::chrono::seconds(3);

  explicit PanelAction(PanelActionLinks links) : links_(std::move(links)) {}
  // The window's side, once the window exists.
  void SetWindowLinks(std::function<void()> showWindow, decltype(PanelActionLinks::discoverDialog) discoverDialog,
                      decltype(PanelActionLinks::runDownloadFlow) runDownloadFlow) {
    links_.showWindow = std::move(showWindow);
    links_.discoverDialog = std::move(discoverDialog);
    links_.runDownloadFlow = std::move(runDownloadFlow);
  }

  // The cached account data, and the API address remembered in the secure preferences when
  // the client has none yet.
  ui::Task<void> restorePanelCache();
  // The account's user info in the background once the start-up session is ready (without a
  // session: an available API host is looked for); failures are dropped.
  void refreshPanelDataInBackground();
  // After the UI is ready, with automatic checks on: the remote configuration, then the update
  // check and its result.
  void scheduleAutoCheckUpdateAfterUiReady();
  // At most once per 3 s: the remote configuration loaded again and the API hosts checked
  // (twice, 600 ms apart); a failed check lets the next change try again. Signed in: the
  // silent re-login when due, the refresh signal and the account's refresh.
  ui::Task<void> onNetworkRestored();
  // Shows the update dialog for a release description and runs the download flow when the
  // user accepts it; a missing description and a failure are shown only for a user's check.
  ui::Task<void> checkUpdateResultHandle(std::optional<ui::Json> result, bool isUser = false);

 private:
  ui::TimePoint Now() const { return links_.now ? links_.now() : ui::Clock::now(); }
  ui::Task<void> AutoCheckUpdate();
  ui::Task<ui::Result<void>> ShowUpdate(ui::Json result);

  PanelActionLinks links_;
  std::optional<ui::TimePoint> last_restore_;
  ui::TaskScope scope_;  // last: background work ends with the action
};

}  // namespace zelk::app
