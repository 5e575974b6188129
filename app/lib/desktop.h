// The UI's side of the desktop window: the view the launcher puts in its window, and the
// application started in it: the entry sequence (native bridge, system facade, bootstrap),
// then the root application over the store, or the start-up error screen when the start
// failed. Everything here lives for the rest of the process.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "app/actions/system/system_shell.h"
#include "app/bootstrap/bootstrap.h"
#include "app/core/manager/core_manager.h"
#include "app/gtkwindow/gtk_window_manager.h"
#include "app/manager/proxy/proxy_manager.h"
#include "app/manager/tray/app_tray.h"
#include "app/manager/tray/tray_manager.h"
#include "app/network/network_manager.h"
#include "app/pages/page_router.h"
#include "app/pages/shop/shop_routes.h"
#include "app/root/app_services.h"
#include "app/root/root_application.h"
#include "app/shell/app_state_manager/app_state_manager.h"
#include "app/shell/app_state_manager/gtk/gtk_app_binding.h"
#include "app/shell/connectivity_manager/connectivity_manager.h"
#include "app/shell/locale_manager/locale_manager.h"
#include "app/shell/theme_manager/gtk/theme_manager.h"
#include "app/shell/theme_root/theme_root.h"
#include "app/shell/window_container/window_container.h"
#include "app/status/status_manager.h"
#include "app/views/init_error/init_error_screen.h"
#include "app/widgets/caption/window_header.h"
#include "app/widgets/notices/notice_column.h"
#include "app/window/window.h"

namespace zelk::app {

class DesktopShell {
 public:
  static DesktopShell& instance();
  // The UI's root view on a black background: the caption bar along the top, the content
  // below it, and overlays above both.
  GtkWidget* CreateView();
  // Replaces what the view shows below the caption bar.
  void SetContent(GtkWidget* content);
  // Adds a layer above everything the view shows.
  void AddOverlay(GtkWidget* overlay);
  // Starts the UI in the launcher's window (which stays hidden until the UI shows it); a
  // second call brings the window to the front.
  void Attach(GtkWindow* window);
  // Brings the shown window to the front (a second start of the program).
  void Present();
  Window* window() { return window_.get(); }

 private:
  ui::Task<void> Run();
  ui::Task<ui::Result<ui::store::Container*>> Boot(int64_t version);
  void ShowRoot(ui::store::Container& container);
  // The requests, panel, remote configuration and profile documents; they follow the store
  // once it exists.
  std::unique_ptr<AppServices> MakeServices();
  ui::Task<void> ShowInitFailure(std::string error, std::string stackTrace);
  std::shared_ptr<const SystemShell> MakeSystemShell();
  ui::store::Container* container();
  void ShowWindowShell(ui::store::Container& container);
  // The pages (start gate, sign-in, home shell), the app state manager and the notice cards.
  void ShowAppShell(ui::store::Container& container);
  // What the panel session needs of the store: the subscription profile stored, checked by
  // the core and applied, or deleted; the sign-in page when a session ends.
  void LinkPanelAccount(ui::store::Container& container);
  // Puts the theme root around the caption bar and the pages (the notice cards stay above it).
  void MountThemeManager(ui::store::Container& container);

  GtkWindow* gtk_window_ = nullptr;
  GtkWidget* view_ = nullptr;  // held: the error screen takes its place in the window
  GtkWidget* caption_slot_ = nullptr;
  GtkWidget* content_slot_ = nullptr;
  std::shared_ptr<GtkWindowManager> window_manager_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<WindowHeader> header_;
  ui::store::Subscription caption_locale_sub_;         // the caption's tooltips follow the language
  std::unique_ptr<WindowContainer> window_container_;  // the window's events into the store
  std::unique_ptr<Bootstrap> bootstrap_;
  AppTrayLinks tray_links_;
  std::shared_ptr<AppTray> app_tray_;
  std::unique_ptr<TrayManager> tray_manager_;    // the tray follows the tray state
  std::unique_ptr<ProxyManager> proxy_manager_;  // the desktop's proxy follows the proxy state
  std::unique_ptr<AppServices> services_;        // before the managers and the root that use them
  std::unique_ptr<CoreManager> core_manager_;    // the core's events into the store, with the root
  std::unique_ptr<RootApplication> root_;
  std::unique_ptr<StatusManager> status_manager_;         // the notices every notifier reaches
  std::unique_ptr<notices::NoticeColumn> notice_column_;  // their cards over the pages
  std::unique_ptr<pages::PageRouter> router_;
  std::unique_ptr<shop::ShopRoutes> shop_routes_;  // the shop's pages over the home shell
  std::unique_ptr<GtkAppBinding> app_binding_;
  std::unique_ptr<AppStateManager> app_state_manager_;  // after the binding: it leaves it first
  std::unique_ptr<LocaleManager> locale_manager_;       // the loaded locale into the store
  std::unique_ptr<ThemeManager> theme_manager_;         // text scale and view size of the content
  std::unique_ptr<ThemeRoot> theme_root_;               // the colours of the theme setting
  std::unique_ptr<NetworkManagerMonitor> connectivity_;
  std::unique_ptr<ConnectivityManager> connectivity_manager_;  // after the root: it calls the root
  std::unique_ptr<InitErrorScreen> error_screen_;
  ui::TaskScope scope_;  // last: its tasks go first
};

}  // namespace zelk::app
