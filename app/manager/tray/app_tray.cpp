/*
 * Builds the tray's icon and menu from the derived tray state and hands them to the tray.
 * AttachAppTray puts update and shutdown behind the shell's hooks; an update reads the newest
 * traffic sample and the state, and describes the whole menu afresh. The menu's entries run later,
 * when chosen, and reach the container and this object through plain pointers, so both must
 * outlive the menu. After shutdown an update leaves the tray alone.
 */
#include "app/manager/tray/app_tray.h"

#include <cctype>

#include "app/actions/system/system_action.h"
#include "app/l10n/l10n.h"
#include "app/providers/app_state.h"
#include "app/providers/shell_state.h"

namespace zelk::app {

// The order matters: the case with both switches on is tested before the single ones, which would
// otherwise hide red. A stopped proxy gets the default icon whatever the switches say.
ui::TrayIconColor TrayIconColorOf(const TrayState& state) {
  if (!state.isStart) return ui::TrayIconColor::kDefault;
  if (state.systemProxy && state.tunEnable) return ui::TrayIconColor::red;
  if (state.systemProxy) return ui::TrayIconColor::blue;
  if (state.tunEnable) return ui::TrayIconColor::green;
  return ui::TrayIconColor::kDefault;
}

std::optional<std::string> ProxyEnvText(int64_t port, std::string_view shell) {
  const std::string u = "http://127.0.0.1:" + std::to_string(port);
  if (shell == "bash") return "export http_proxy=" + u + " https_proxy=" + u + " all_proxy=" + u;
  if (shell == "fish") return "set -x http_proxy " + u + "; set -x https_proxy " + u + "; set -x all_proxy " + u;
  if (shell == "nushell")
    return "load-env { http_proxy: \"" + u + "\", https_proxy: \"" + u + "\", all_proxy: \"" + u + "\" }";
  if (shell == "cmd") return "set http_proxy=" + u + "\r\nset https_proxy=" + u;
  if (shell == "powershell") return "$env:HTTP_PROXY=\"" + u + "\"; $env:HTTPS_PROXY=\"" + u + "\"";
  return std::nullopt;
}

void AppTray::CopyEnv(int64_t port, const std::string& shell) const {
  auto text = ProxyEnvText(port, shell);
  if (text && links_.copyText) links_.copyText(*text);
}

TrayDescription AppTray::describe(ui::store::Container& container, const TrayState& state) const {
  const auto& l10n = AppLocalizations::of();
  ui::store::Container* c = &container;
  // The notifier is looked up when an entry is chosen, not while the menu is built.
  auto action = [c]() -> SystemAction& { return c->notifier(systemActionProvider); };
  TrayDescription d;
  d.icon.assetPath = ui::getTrayIconPath(TrayIconColorOf(state));
  d.icon.size = kIconSize;
  d.toolTip = kToolTip;
  auto show = links_.showWindow;
  d.menu.push_back({TrayMenuAction{l10n.show(), true, [show] {
                                     if (show) (void)show();
                                   }}});
  // The separator belongs to this block, so a stopped proxy's menu goes straight from the show
  // entry to auto launch.
  if (state.isStart) {
    d.menu.push_back({TrayMenuCheckbox{l10n.tun(), state.tunEnable, true, [action] { action().updateTun(); }}});
    d.menu.push_back(
        {TrayMenuCheckbox{l10n.systemProxy(), state.systemProxy, true, [action] { action().updateSystemProxy(); }}});
    d.menu.push_back({TrayMenuSeparator{}});
  }
  d.menu.push_back(
      {TrayMenuCheckbox{l10n.autoLaunch(), state.autoLaunch, true, [action] { action().updateAutoLaunch(); }}});
  TrayMenuSubmenu copy{l10n.copyEnvVar(), {}, true};
  for (const char* label : {"Bash", "Fish", "Nushell", "CMD", "PowerShell"}) {
    std::string shell = label;
    // Folds the label to the key ProxyEnvText expects, "PowerShell" to "powershell". The cast to
    // unsigned char is needed because tolower is undefined for negative values other than EOF.
    for (char& ch : shell) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The port is copied into the entry, so a changed port reaches it only with the next update.
    copy.items.push_back({TrayMenuAction{label, true, [this, port = state.port, shell] { CopyEnv(port, shell); }}});
  }
  d.menu.push_back({std::move(copy)});
  d.menu.push_back({TrayMenuSeparator{}});
  d.menu.push_back({TrayMenuAction{l10n.exit(), true, [action] { (void)action().handleExit(); }}});
  return d;
}

ui::Future<ui::Result<void>> AppTray::update(ui::store::Container& container, std::optional<Traffic> traffic,
                                             const TrayState& state) {
  // Reports success without touching the tray, so a late update cannot show it again after
  // shutdown.
  if (shut_down_) return ui::MakeReadyFuture(ui::Result<void>{});
  auto shown = tray_->show(describe(container, state));
  updateTitle(state.showTrayTitle, traffic);
  return shown;
}

void AppTray::updateTitle(bool, const std::optional<Traffic>&) const {}

ui::Future<ui::Result<void>> AppTray::shutdown() {
  // Set before hiding, so an update that arrives while the hide is still in progress is already
  // ignored.
  shut_down_ = true;
  return tray_->hide();
}

void AttachAppTray(SystemShell& shell, std::shared_ptr<AppTray> tray) {
  shell.updateTray = [tray](ui::store::Container& c) {
    const auto& samples = c.read(trafficsProvider);
    std::optional<Traffic> last;
    // Without samples the traffic stays empty, and the index is never computed from a size of
    // zero.
    if (!samples.empty()) last = samples[samples.size() - 1];
    return tray->update(c, last, c.read(trayStateProvider));
  };
  // Both hooks share ownership of the tray, which keeps it alive for as long as the shell holds
  // either of them.
  shell.shutdownTray = [tray] { return tray->shutdown(); };
}

}  // namespace zelk::app
