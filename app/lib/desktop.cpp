/*
 * Joins the parts of the Linux desktop application and holds them for the life of the process.
 * DesktopShell builds the GTK view, takes the window in Attach and starts Run, which hands the
 * entry sequence its steps. Boot makes the services and the store, ShowRoot links actions, pages
 * and managers to that store, and ShowInitFailure puts an error screen in the window instead. The
 * parts reach each other through callbacks that hold raw pointers or references, so the order of
 * creation counts: window, services, store, links, and the root after them.
 */
#include "app/lib/desktop.h"

#include "app/actions/profiles/geo_resource_action.h"
#include "app/actions/profiles/profiles_action.h"
#include "app/actions/profiles/updating_action.h"
#include "app/actions/proxies/proxies_action.h"
#include "app/actions/setup/setup_action.h"
#include "app/actions/system/system_action.h"
#include "app/actions/view/navigation_action.h"
#include "app/actions/view/theme_action.h"
#include "app/bootstrap/entry.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/core/actions/core_action.h"
#include "app/core/controller/core_controller.h"
#include "app/core/events/events.h"
#include "app/core/native_bridge/native_bridge.h"
#include "app/database/database.h"
#include "app/database/profiles_dao.h"
#include "app/gtkfile/gtk_file_selector.h"
#include "app/gtkwindow/gtk_window_manager.h"
#include "app/helpers/helpers.h"
#include "app/image_cache/file_cache.h"
#include "app/lib/desktop_platform.h"
#include "app/lib/gtk_presenter.h"
#include "app/network/network.h"
#include "app/pages/account/customer_service.h"
#include "app/pages/account/gift_card_box.h"
#include "app/pages/account/invite_page.h"
#include "app/pages/account/knowledge_pages.h"
#include "app/pages/account/notice_page.h"
#include "app/pages/account/profile_fragment.h"
#include "app/pages/account/support_card.h"
#include "app/pages/account/ticket_pages.h"
#include "app/pages/account/ticket_unread_state.h"
#include "app/pages/account/traffic_detail_page.h"
#include "app/pages/campus/campus_mode.h"
#include "app/pages/change_password_page.h"
#include "app/pages/dashboard/dashboard_view.h"
#include "app/pages/gate_page.h"
#include "app/pages/home_page.h"
#include "app/pages/login_page.h"
#include "app/pages/more/more_page.h"
#include "app/pages/proxies/auto_delay.h"
#include "app/pages/register_page.h"
#include "app/pages/remote_switch.h"
#include "app/pages/reset_password_page.h"
#include "app/pages/settings/about_view.h"
#include "app/pages/settings/app_update_dialogs.h"
#include "app/pages/settings/connections_view.h"
#include "app/pages/settings/logs_view.h"
#include "app/pages/settings/resources_view.h"
#include "app/pages/settings/tools_view.h"
#include "app/pages/shop/plans_view.h"
#include "app/pages/shop/reset_traffic_purchase.h"
#include "app/paths/app_path.h"
#include "app/paths/picker.h"
#include "app/prefs/preferences.h"
#include "app/prefs/secure_preferences.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/core_lists.h"
#include "app/providers/database_providers.h"
#include "app/providers/network_detection.h"
#include "app/providers/remote_state.h"
#include "app/providers/shell_triggers.h"
#include "app/state/global_state.h"
#include "app/state/user_agent.h"
#include "app/window/log_failure.h"

namespace zelk::app {
namespace {

// What the chat pages need of the application: its notices, the chat entries' store, and the
// remote configuration's "crisp" as held and as fetched.
account::CustomerServiceLinks ChatLinks(ui::store::Container& c, PanelAccount& a) {
  // The callbacks keep references to the container and the account, so both must outlive whoever
  // holds these links. The version is copied once, here, and keeps its default when the package
  // info is not loaded yet.
  account::CustomerServiceLinks chat;
  chat.showMessage = [](const std::string& text) { globalState().showNotifier(text); };
  chat.secure = &securePreferences();
  if (const auto& info = globalState().packageInfo()) chat.appVersion = info->version;
  // Read again at each call, so a configuration that arrives after the links were made is still
  // seen. A missing entry gives an empty text.
  chat.heldCrisp = [&c] { return pages::RemoteText(c, "crisp").value_or(""); };
  chat.fetchCrisp = [&a]() -> ui::Task<ui::Result<std::string>> {
    auto config = co_await a.config().fetchConfig();
    if (!config) co_return ui::Fail(std::move(config.error()));
    // One branch is a temporary, so the conditional yields a value of its own and the reference
    // keeps it alive until the coroutine ends. A document that is no object, or one without the
    // member, gives a null value here.
    const ui::Json& v =
        config->document.is_object() && config->document.contains("crisp") ? config->document["crisp"] : ui::Json();
    // A value that is not a string counts as an empty text, not as a failure. The caller gets an
    // error just when the fetch itself failed.
    co_return v.is_string() ? v.get<std::string>() : std::string();
  };
  return chat;
}

// A task's outcome as a future that any number of callers can await.
template <class T>
ui::Future<T> Started(ui::Task<T> task) {
  return ui::Start(std::move(task));
}

// Reduces the controller's answer to plain success or failure, the form in which the system shell
// offers closeCore. The error passes on unchanged.
ui::Task<ui::Result<void>> CloseCore() {
  auto closed = co_await CoreController::instance().close();
  if (!closed) co_return ui::Fail(closed.error());
  co_return ui::Result<void>{};
}

// The update dialogs stand in the window's modal layers; without them (no page yet) the
// announcement is a message dialog and the flow does not start.
ui::Task<std::optional<bool>> DiscoverUpdate(GtkWindow* window, std::string notes, bool force, std::string version) {
  widgets::ModalHost* host = settings_pages::WindowModalHost(window);
  if (!host) {
    const auto& l = AppLocalizations::of();
    // A version of nothing but blanks counts as none: "  " gives the general title, while " 2.1 "
    // is shown as it came, since the trimmed form serves the test alone.
    const std::string title = ui::Trim(version).empty() ? l.newVersion() : version;
    // A forced update turns off both ways out together: force = true passes cancelable = false and
    // dismissible = false.
    ui::Result<std::optional<bool>> answer = co_await globalState().showMessage(
        settings_pages::UpdateNotesText(notes), title, /*cancelable=*/!force, l.update(), /*dismissible=*/!force);
    // An error of the message itself is dropped and given as no answer. Otherwise the three states
    // none, false and true pass through as they are.
    co_return answer ? *answer : std::nullopt;
  }
  std::optional<settings_pages::AppUpdateDiscoverResult> answer =
      co_await settings_pages::showAppUpdateDiscoverDialog(*host, std::move(notes), force, std::move(version));
  // An empty optional is unequal to any value, so a dialog that ends without a result gives false,
  // as does any result other than update.
  co_return answer == settings_pages::AppUpdateDiscoverResult::update;
}

// The texts are taken by value because the coroutine's frame must own them across its suspensions.
// The container may be null, when the store does not exist yet; the exit callback then does
// nothing and no proxy reader is set.
ui::Task<void> RunUpdateDownload(GtkWindow* window, ui::store::Container* container, std::string link, bool force,
                                 std::string version, std::optional<std::string> sha256) {
  widgets::ModalHost* host = settings_pages::WindowModalHost(window);
  if (!host) {
    // No page to hold the dialogs: the link goes to the browser.
    const auto& l = AppLocalizations::of();
    // Trimmed before the test, so a link made of blanks is reported as missing instead of being
    // handed to the browser.
    link = ui::Trim(link);
    if (link.empty())
      globalState().showNotifier(l.updateApiNoDownloadLink(Name(SupportPlatform::Linux)));
    else if (!settings_pages::OpenWebLink(link))
      globalState().showNotifier(l.unableToOpenLink());
    co_return;
  }
  // The view lives in this coroutine's frame, and the download below is awaited rather than
  // spawned, so the view outlasts each use that the flow makes of it.
  settings_pages::DialogUpdateFlowView view(*host, [container] {
    if (container) (void)container->notifier(systemActionProvider).handleExit();
  });
  InstallerDownload options;
  options.updatesDir = Preferences::DataDir() + "/updates";
  options.userAgent = BrowserUserAgent("");
  // The rule state is read when the download asks for it, not now, so a proxy switched on or off
  // in between is taken into account.
  if (container) options.reader = [container] { return ReadProxyRuleState(*container); };
  co_await handleAppUpdateDownload(view, std::move(link), force, std::move(version), std::move(sha256),
                                   std::move(options));
}

// Gives the first of GLib's language names, which are ordered by preference. The name can carry a
// territory and a code set, as in "ru_RU.UTF-8", and nothing is stripped here. GLib owns the list,
// and the returned string is a copy.
std::string PlatformLocale() {
  const char* const* names = g_get_language_names();
  return names && names[0] ? names[0] : "en";
}

}  // namespace

// Allocated at the first call and never deleted. No member's destructor runs when the process
// ends, and the callbacks that captured the shell keep a valid pointer until then.
DesktopShell& DesktopShell::instance() {
  static DesktopShell* shell = new DesktopShell();
  return *shell;
}

// Must run before SetContent, AddOverlay and ShowWindowShell, which fill what is made here. The
// overlay's main child is a column with the caption slot above the growing content slot; overlays
// added later lie over both.
GtkWidget* DesktopShell::CreateView() {
  GtkWidget* view = gtk_overlay_new();
  gtk_widget_set_hexpand(view, TRUE);
  gtk_widget_set_vexpand(view, TRUE);
  gtk_widget_add_css_class(view, "nimbra-view");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, ".nimbra-view { background-color: #000000; }", -1);
  // The style is registered for the whole display, but its selector names the class added above,
  // so it colours just widgets that carry this class.
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(view), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display holds its own reference to the provider by now, so the one from its creation is
  // given back.
  g_object_unref(css);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  caption_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  content_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_vexpand(content_slot_, TRUE);
  gtk_widget_set_hexpand(content_slot_, TRUE);
  gtk_box_append(GTK_BOX(column), caption_slot_);
  gtk_box_append(GTK_BOX(column), content_slot_);
  gtk_overlay_set_child(GTK_OVERLAY(view), column);
  // A new widget starts with a floating reference. Sinking it gives the shell a reference of its
  // own, so view_ stays valid even when the widget is taken out of its window. The caller gets the
  // same pointer without owning it.
  view_ = GTK_WIDGET(g_object_ref_sink(view));
  return view;
}

void DesktopShell::SetContent(GtkWidget* content) {
  // Before CreateView there is no slot, and the content is ignored.
  if (!content_slot_) return;
  while (GtkWidget* old = gtk_widget_get_first_child(content_slot_)) gtk_box_remove(GTK_BOX(content_slot_), old);
  // The slot is emptied first, so null simply clears it. Removing a widget drops the box's
  // reference, which destroys old content that nobody else holds.
  if (!content) return;
  gtk_widget_set_vexpand(content, TRUE);
  gtk_widget_set_hexpand(content, TRUE);
  gtk_box_append(GTK_BOX(content_slot_), content);
}

void DesktopShell::AddOverlay(GtkWidget* overlay) {
  // Overlays are children of the overlay widget, not of its column, so they stay in place when
  // MountThemeManager later exchanges the column.
  if (view_ && overlay) gtk_overlay_add_overlay(GTK_OVERLAY(view_), overlay);
}

// The first window is kept for good. A further call, even with another window, merely brings the
// existing one up, so the start-up sequence runs once.
void DesktopShell::Attach(GtkWindow* gtkWindow) {
  if (gtk_window_) {
    Present();
    return;
  }
  gtk_window_ = gtkWindow;
  // The UI ends the process itself (its ordered exit): a hidden or closed window must not end
  // the application, which may live on in the background.
  if (GtkApplication* app = gtk_window_get_application(gtkWindow)) {
    // Keeps the application running while no window is open. ShowInitFailure gives this hold back,
    // so the two must stay in balance.
    g_application_hold(G_APPLICATION(app));
    // An application that ends by returning from its run (the start-up error screen closed)
    // writes the preferences' last change too: the process-wide store is never dropped.
    g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer) { (void)preferences().writePending(); }),
                     nullptr);
  }
  window_manager_ = std::make_shared<GtkWindowManager>(gtkWindow);
  // A show or hide of the window moves the application between foreground and background.
  WindowHooks hooks;
  // The hooks look the container up at each call, because the window exists before the store. A
  // focus or visibility change during start-up finds no container and is left out.
  hooks.setFocused = [this](bool focused) {
    if (auto* c = container()) c->notifier(desktopWindowFocusedProvider).setFocused(focused);
  };
  hooks.setLowPowerUpdates = [this](bool lowPower) {
    if (auto* c = container()) c->notifier(setupActionProvider).setLowPowerUpdateMode(lowPower);
  };
  // Made before Run is started, since Boot passes the raw window pointer to the bootstrap
  // environment, the services and the system shell.
  window_ = std::make_unique<Window>(window_manager_, std::move(hooks));
  globalState().SetPresenter(std::make_shared<GtkPresenter>(gtkWindow));
  // Comes last because the started coroutine uses the window, its manager and the presenter set
  // above. The scope holds the task, so Attach returns without waiting for the start-up.
  scope_.Spawn(Run());
}

void DesktopShell::Present() {
  // The window container decides (not while the application exits); before it exists the
  // window just comes up.
  if (window_ && !window_manager_->Activated()) (void)window_->show();
}

// Null until Boot has created the bootstrap, and possibly for a while after, until the bootstrap
// has a store. Callers must test the result at each use and not keep an early answer.
ui::store::Container* DesktopShell::container() { return bootstrap_ ? bootstrap_->container() : nullptr; }

// Supplies the steps as functions and leaves their order and the choice between root and error
// screen to RunEntry. The steps capture the shell, which is never deleted, so they may run at any
// later time.
ui::Task<void> DesktopShell::Run() {
  EntrySteps steps;
  steps.initNativeBridge = []() -> ui::Result<void> {
    auto& bridge = NativeBridge::instance();
    // A bridge that is already up counts as success, so a repeated step does not initialise it
    // twice.
    if (bridge.Initialized()) return {};
    auto done = ui::Start(bridge.initApp());  // completes without suspending
    // This step has to answer at once, while initApp is a task. Its value can be read just when
    // the task has finished, so one that is still suspended becomes an error instead of a read of
    // a missing value.
    if (!done.IsDone()) return ui::Fail(ui::Error::State("the native bridge did not initialise"));
    return done.Value();
  };
  steps.initSystem = [] { return initSystemFacade(); };
  steps.bootstrap = [this](int64_t version) { return Boot(version); };
  steps.showRoot = [this](ui::store::Container& c) { ShowRoot(c); };
  steps.showInitFailure = [this](std::string error, std::string stack) { return ShowInitFailure(error, stack); };
  (void)co_await RunEntry(std::move(steps));
}

ui::Task<ui::Result<ui::store::Container*>> DesktopShell::Boot(int64_t version) {
  setSystemProxyDataDir(Preferences::DataDir());
  // Comes before the callbacks and overrides below, which capture the services' raw pointer. The
  // services know no store yet; ShowRoot attaches it.
  services_ = MakeServices();
  BootstrapEnv env;
  env.prefs = &preferences();
  env.migration = &Migration::instance();
  env.restoreDatabase = &db::database();
  env.storedProfiles = [] { return db::database().profilesDao().all().get(); };
  env.packageInfo = [] { return PackageInfo{"Zelk云", "com.zelk.cloud", "1.0.0"}; };
  env.window = window_.get();
  env.platformLocale = PlatformLocale;
  env.platformBrightness = GtkPlatformBrightness;
  // MakeSystemShell has a second effect: it fills the tray links and creates the tray, which
  // ShowRoot later hands to InstallTrayManager. The override must be in the environment before
  // that is moved into the bootstrap.
  env.extraOverrides.push_back(ui::store::OverrideWithValue(systemShellProvider, MakeSystemShell()));
  AppServices* services = services_.get();
  // The about page's check: the update service, and the dialogs of a check the user started.
  settings_pages::SetAboutLinks({.checkForUpdate = [services] { return services->request().checkForUpdate(); },
                                 .showResult =
                                     [services](std::optional<ui::Json> release) {
                                       return services->panelAction().checkUpdateResultHandle(std::move(release),
                                                                                              /*isUser=*/true);
                                     }});
  // The override carries a function, not a configuration: each call asks the service for its
  // current one, so a configuration fetched after the boot is seen without a new override.
  env.extraOverrides.push_back(ui::store::OverrideWithValue(
      remoteConfigSourceProvider, RemoteConfigSource([services] { return services->configService().current(); })));
  // Stored in the member before init is awaited, so container() can find the store during the rest
  // of the boot. The environment has been moved from here and must not be read again.
  bootstrap_ = std::make_unique<Bootstrap>(std::move(env));
  co_return co_await bootstrap_->init(version);
}

// Collects the system operations that the store's actions may ask for. The callbacks hold the raw
// window pointer, which Attach has set before Run reaches this point. Tasks go through Started, so
// the work begins at the call, whether or not its future is awaited.
std::shared_ptr<const SystemShell> DesktopShell::MakeSystemShell() {
  auto s = std::make_shared<SystemShell>();
  Window* w = window_.get();
  s->hideWindow = [w] { return w->hide(); };
  s->closeWindow = [w] { return Started(w->close()); };
  s->captureNormalGeometry = [w](WindowProps current) { return Started(w->captureNormalGeometry(current)); };
  // Back hides the window, exactly as hideWindow does; it neither closes the window nor ends the
  // process.
  s->back = [w] { return w->hide(); };
  s->disposeCoreEvents = [] { coreEventManager().dispose(); };
  s->stopSystemProxy = [](bool flushDns) { return stopSystemProxy(flushDns); };
  s->closeCore = [] { return Started(CloseCore()); };
  s->saveConfig = [](Config c) { return preferences().saveConfig(c); };
  s->localIpAddress = [] { return getLocalIpAddress(); };
  // The process ends without destructors: the preferences' last change is written first, after
  // a write still running, or the end would cut it off (the store is never dropped).
  s->forceExit = [] {
    (void)preferences().writePending();
    forceExitProcess();
  };
  // The links must be complete before CreateAppTray receives them. They are a member because
  // InstallTrayManager needs the same set again in ShowRoot.
  tray_links_.showWindow = [w] { return w->show(); };
  tray_links_.copyText = [](const std::string& text) {
    // Without a display the request is dropped. GDK makes its own copy of the text, so the string
    // need not outlive the call.
    if (GdkDisplay* display = gdk_display_get_default())
      gdk_clipboard_set_text(gdk_display_get_clipboard(display), text.c_str());
  };
  app_tray_ = CreateAppTray(DefaultTrayAssetsRoot(), tray_links_);
  // The tray adds its part while the shell object can still be changed. The return turns it into a
  // pointer to const, so its users can call the operations but not exchange them.
  AttachAppTray(*s, app_tray_);
  return s;
}

std::unique_ptr<AppServices> DesktopShell::MakeServices() {
  // A deployment file that cannot be loaded does not stop the start: the reason is logged as a
  // warning and default settings are used.
  ui::Result<DeploymentSettings> deployment = DeploymentSettings::Load(DeploymentSettings::Path());
  if (!deployment) ui::commonPrint().log("deployment settings: " + deployment.error().Text(), ui::PrintLevel::warning);
  AppServices::Options options;
  options.deployment = deployment.value_or(DeploymentSettings{});
  options.homeDir = appPath().homeDirPath().value_or(Preferences::DataDir());
  // The fallbacks build on each other. With neither path known and a data directory of /d, homeDir
  // becomes /d and the profiles lie in /d/profiles.
  options.profilesDir = appPath().profilesPath().value_or(options.homeDir + "/profiles");
  // Asked at each use, because the package info can arrive after the services are made. Until then
  // the version is an empty text.
  options.appVersion = [] { return globalState().packageInfo() ? globalState().packageInfo()->version : ""; };
  auto services =
      std::make_unique<AppServices>(CoreController::instance(), preferences(), securePreferences(), options);
  Window* w = window_.get();
  GtkWindow* window = gtk_window_;
  // The window pointers are copied now, since Attach has already set them. The container is looked
  // up through the shell at the time of the download instead, because no bootstrap exists while
  // the services are being made.
  services->SetPanelWindowLinks(
      [w] { (void)w->show(); },
      [window](std::string notes, bool force, std::string version) {
        return DiscoverUpdate(window, std::move(notes), force, std::move(version));
      },
      [this, window](std::string link, bool force, std::string version, std::optional<std::string> sha256) {
        return RunUpdateDownload(window, container(), std::move(link), force, std::move(version), std::move(sha256));
      });
  return services;
}

void DesktopShell::ShowRoot(ui::store::Container& container) {
  // The services were made before the store existed. They are joined to it first, ahead of the
  // links and managers below that call them.
  services_->AttachStore(container);
  AppServices* services = services_.get();
  // One rule for the test URL in force (the user's, else the remote configuration's, else the
  // build's), where the setup sends it to the core, where the delay tests use it and where the
  // root follows its changes.
  const auto effectiveTestUrl = [](ui::store::Container& c) { return c.read(effectiveTestUrlProvider); };
  NetworkDetection::SetLinks({.checkIp = [services](std::shared_ptr<CancelToken> token) {
    return services->request().checkIp(std::move(token));
  }});
  // The log export asks where to save through the desktop's file dialog, starting in Downloads.
  Logs::SetLinks({.picker = std::make_shared<Picker>(std::make_shared<GtkFileSelector>(gtk_window_),
                                                     appPath().downloadDirPath().value_or(""))});
  SetupActionLinks setup;
  setup.authorizeCore = [] { return authorizeCoreAccess(); };
  setup.effectiveTestUrl = effectiveTestUrl;
  setup.checkAndUpdateAndCopy = [services](Profile profile, ConfigValidator validator) {
    return services->profileFiles().checkAndUpdateAndCopy(std::move(profile), std::move(validator));
  };
  // These links belong to the action's class, not to one notifier. They are set before
  // root_->Start(), whose start-up steps reach the setup through initStatus.
  SetupAction::SetLinks(std::move(setup));
  ProfilesAction::SetLinks({.update = [services](Profile profile, ConfigValidator validator) {
    return services->profileFiles().update(std::move(profile), std::move(validator));
  }});
  ProxiesAction::SetLinks({.effectiveTestUrl = effectiveTestUrl, .syncCoreTestUrl = [](ui::store::Container& c) {
                             // Spawned and not waited for, so whoever changes the test URL goes on
                             // while the core is being told.
                             ui::Spawn(c.notifier(setupActionProvider).syncCoreTestUrl());
                           }});
  // The platform's locale is passed as a function, so it can be asked for again later.
  // PlatformLocale falls back to "en", so the optional given here is never empty.
  locale_manager_ = std::make_unique<LocaleManager>(container, CurrentLocale{},
                                                    [] { return std::optional<std::string>(PlatformLocale()); });
  RootLinks links;
  Window* w = window_.get();
  // The root receives callbacks instead of the window, services or notifiers. They hold the
  // container by reference, so the container must outlive the root.
  links.attach.showWindow = [w] { return w->show(); };
  links.attach.hideWindow = [w] { return w->hide(); };
  links.attach.syncAutoLaunch = [](bool on) { syncAutoLaunch(on); };
  links.attach.connectCore = [&container] { return container.notifier(coreActionProvider).connectCore(); };
  links.attach.ensureConnectedAndInitialized = [&container] {
    return container.notifier(coreActionProvider).ensureConnectedAndInitialized();
  };
  links.attach.initStatus = [&container] { return container.notifier(setupActionProvider).initStatus(); };
  links.attach.restorePanelCache = [services] { return services->panelAction().restorePanelCache(); };
  // The result is not returned here, unlike in restorePanelCache above, so the root can start the
  // refresh but has nothing to wait for. The same holds for the update check and the clean-up of
  // duplicates.
  links.attach.refreshPanelDataInBackground = [services] { services->panelAction().refreshPanelDataInBackground(); };
  links.attach.scheduleAutoCheckUpdate = [services] { services->panelAction().scheduleAutoCheckUpdateAfterUiReady(); };
  links.attach.cleanupDuplicateSubscriptionProfiles = [&container] {
    container.notifier(profilesActionProvider).cleanupDuplicateSubscriptionProfiles();
  };
  links.attach.autoUpdateProfiles = [&container] {
    return container.notifier(profilesActionProvider).autoUpdateProfiles();
  };
  links.onNetworkRestored = [services] { ui::Spawn(services->panelAction().onNetworkRestored()); };
  links.remoteConfig.listen = [services](std::function<void(const std::optional<RemoteConfig>&)> fn) {
    // The service knows its listeners by number. The number is packed into a function that ends
    // the listening, so the root needs neither the number nor the service to stop it.
    const uint64_t id = services->configService().Listen(std::move(fn));
    return std::function<void()>([services, id] { services->configService().Unlisten(id); });
  };
  links.remoteConfig.current = [services] { return services->configService().current(); };
  links.remoteConfig.ensureLoaded = [services] { return services->configService().ensureOssConfigLoaded(); };
  links.remoteConfig.applyProfileDebounce = [&container] {
    container.notifier(setupActionProvider).applyProfileDebounce();
  };
  links.testUrl.effectiveTestUrl = effectiveTestUrl;
  links.testUrl.onEffectiveTestUrlChanged = [&container] {
    container.notifier(proxiesActionProvider).onEffectiveTestUrlChanged();
  };
  links.testUrl.pruneStaleDelayCache = [&container] {
    container.notifier(proxiesActionProvider).pruneStaleDelayCache();
  };
  // The order of these calls matters. The account gets its links before ShowAppShell builds pages
  // that use it, the tray manager takes the tray made during the boot, and the core manager and
  // the root follow, so core events and start-up notices find the managers in place.
  ShowWindowShell(container);
  LinkPanelAccount(container);
  proxy_manager_ = InstallProxyManager(container);
  tray_manager_ = InstallTrayManager(container, app_tray_, tray_links_);
  ShowAppShell(container);
  CoreManagerLinks coreLinks;
  coreLinks.handleGeoUpdate = [&container](GeoResource r, bool updating, bool skipped,
                                           const std::optional<std::string>& e) {
    container.notifier(geoResourceActionProvider).handleCoreUpdate(r, updating, skipped, e);
  };
  // Obtaining the notifier is the whole action; no method is called on it.
  coreLinks.startUpdatingAction = [](ui::store::Container& c) { c.notifier(updatingActionProvider); };
  core_manager_ = std::make_unique<CoreManager>(container, coreEventManager(), std::move(coreLinks));
  root_ = std::make_unique<RootApplication>(container, preferences(), bootstrap_->bootDecision(), std::move(links));
  root_->Start();
  // Created here but started in the last line, once its manager is connected. The manager's
  // callback uses root_ without a test, so the root must exist before the first change is
  // reported.
  connectivity_ = std::make_unique<NetworkManagerMonitor>();
  connectivity_manager_ = std::make_unique<ConnectivityManager>(
      container, connectivity_->changes(),
      [this](const std::vector<ConnectivityResult>& results) { root_->onConnectivityChanged(results); });
  connectivity_->Start();
}

// Builds what the user sees inside the window: notices, routes and pages, then the bindings for
// application state and theme. Pages are described by functions that the router calls, so most of
// the code here runs later, when a route is shown.
void DesktopShell::ShowAppShell(ui::store::Container& container) {
  // Notices sent from here on become cards; the root's start-up notices among them.
  status_manager_ = std::make_unique<StatusManager>(container);
  // Takes a reference to the status manager, so it is made second and must not outlive it.
  notice_column_ = std::make_unique<notices::NoticeColumn>(container, *status_manager_);
  AddOverlay(notice_column_->widget());
  // Needed before updateBrightness near the end of this method, which goes through the same
  // action.
  ThemeAction::SetLinks({.platformBrightness = GtkPlatformBrightness});
  // The routes below capture the raw pointer of this router. The first page is requested by
  // replace("/") further down, after the definitions are in place.
  router_ = std::make_unique<pages::PageRouter>();
  PanelAccount& account = services_->panelAccount();
  pages::PageRouter* router = router_.get();
  router_->define("/", [&account, router] {
    return std::make_unique<pages::GatePage>(account,
                                             [router](std::string route) { router->replace(std::move(route)); });
  });
  // The sign-in pages' customer-service button opens the chat without user data.
  pages::LoginToolbar::SetCustomerServiceOpener([&container, &account](Gtk::Widget& context) {
    account::openCustomerService(context, std::nullopt, std::nullopt, ChatLinks(container, account));
  });
  // A finished sign-in replaces the route with /home, while the side pages are pushed. That push
  // is what gives the pop of the registration and reset pages a page to return to.
  router_->define("/login", [&container, &account, router] {
    return std::make_unique<pages::LoginPage>(
        container, account, [router] { router->replace("/home"); },
        [router](std::string route) { router->push(std::move(route)); });
  });
  router_->define("/register", [&container, &account, router] {
    return std::make_unique<pages::RegisterPage>(
        container, account, [router] { router->replace("/home"); }, [router] { router->pop(); });
  });
  router_->define("/reset_password", [&container, &account, router] {
    return std::make_unique<pages::ResetPasswordPage>(container, account, [router] { router->pop(); });
  });
  router_->define("/change_password", [&container, &account, router] {
    pages::ChangePasswordLinks links;
    links.back = [router] { router->pop(); };
    links.signedOut = [&container, router] {
      // The tray update is spawned and its failure merely logged, so the return to the gate does
      // not wait for the tray.
      ui::Spawn(LogFailureOf("Tray operation failed: ", container.notifier(systemActionProvider).updateTray()));
      router->replace("/");
    };
    return std::make_unique<pages::ChangePasswordPage>(account, std::move(links));
  });
  shop_routes_ = std::make_unique<shop::ShopRoutes>(*router_, container, account, shop::openInDesktopBrowser);
  shop::ShopRoutes* shop = shop_routes_.get();
  // The pictures of panel articles, kept beside the other caches.
  auto richImages = std::make_shared<ui::ImageFileCache>(appPath().cacheDirPath().value_or("/tmp") + "/rich_images",
                                                         services_->request().general());
  // The shop gets a pointer that does not own the cache. The /home factory holds a shared copy,
  // which keeps the cache alive. Without a known cache directory the pictures go to
  // /tmp/rich_images.
  shop->setImages(richImages.get());  // the payment methods' pictures are panel pictures too
  shop->setUnpaidOrders([](int64_t count) { account::TicketUnreadState::instance().setPendingOrderCount(count); });
  // The invitation QR image is saved through the desktop's file dialog, starting in Downloads.
  auto invitePicker = std::make_shared<Picker>(std::make_shared<GtkFileSelector>(gtk_window_),
                                               appPath().downloadDirPath().value_or(""));
  // Points into the services, which the shell holds as a member, so the page functions may keep
  // the plain pointer.
  AppUpdateLookup* moreLookup = &services_->updateLookup();
  // Makes a fresh set of links for each home page: questions about the store, a building function
  // for each page label, and the work that follows a loaded subscription. The shared objects are
  // copied into the inner functions, so these remain usable after this factory has returned.
  router_->define("/home", [&container, &account, shop, router, richImages, invitePicker, moreLookup] {
    pages::HomePageLinks links;
    links.hasProfileWithUrl = [&container] {
      // One profile with an address is enough. A list holding just profiles with an empty url
      // gives false, as does an empty list.
      for (const auto& p : container.read(profilesProvider))
        if (!p.url.empty()) return true;
      return false;
    };
    links.groupsEmpty = [&container] { return container.read(groupsProvider).empty(); };
    links.sidebar.iconPath = DefaultTrayAssetsRoot() + "/" + ui::getTrayIconPath(ui::TrayIconColor::kDefault);
    links.pages.emplace_back(
        PageLabel::dashboard, [shop, richImages](pages::HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
          // These are the dashboard's own links; inside this function the name hides the home
          // page's links.
          dashboard::DashboardLinks links;
          links.openNotices = [richImages](Gtk::Widget& context, NoticeClient& client,
                                           std::function<ui::Task<void>()> refresh) {
            account::openNoticePage(context, client,
                                    {.showMessage = [](const std::string& text) { globalState().showNotifier(text); },
                                     .openUrl = shop::openInDesktopBrowser,
                                     .images = richImages.get(),
                                     .refreshNotices = std::move(refresh)});
          };
          links.openPlanDetail = [shop](PlanDetail plan) {
            shop->links().openPlanDetail(std::move(plan), std::nullopt, std::nullopt);
          };
          // Binds the account itself and not the scope, because the callback is kept by the view
          // while the scope is merely a parameter of this call.
          links.resetTraffic = [shop, &account = scope.account](Gtk::Widget& context, int64_t planId) {
            return shop::startResetTrafficPurchase(context, account, shop->links(), planId);
          };
          return std::make_unique<dashboard::DashboardView>(scope, std::move(links));
        });
    links.pages.emplace_back(PageLabel::plans, [shop](pages::HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
      return std::make_unique<shop::PlansView>(scope.account, shop->links());
    });
    // Offered by the navigation while the remote configuration names a More source or a banner.
    links.pages.emplace_back(PageLabel::more,
                             [richImages, moreLookup](pages::HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
                               more::MoreLinks more;
                               more.fetchConfig = [moreLookup](std::string location) {
                                 return moreLookup->fetchMoreLinkConfig(std::move(location));
                               };
                               more.images = richImages.get();
                               more.openUrl = shop::openInDesktopBrowser;
                               more.showMessage = [](const std::string& text) { globalState().showNotifier(text); };
                               return std::make_unique<more::MorePage>(scope.container, std::move(more));
                             });
    // Offered in the tools hub's More section.
    links.pages.emplace_back(PageLabel::connections, [](pages::HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
      return std::make_unique<settings_pages::ConnectionsView>(scope.container);
    });
    links.pages.emplace_back(PageLabel::resources, [](pages::HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
      return std::make_unique<settings_pages::ResourcesView>(scope.container);
    });
    // Offered by the navigation while the developer page's logs switch is on.
    links.pages.emplace_back(PageLabel::logs, [](pages::HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
      return std::make_unique<settings_pages::LogsView>(scope.container);
    });
    links.pages.emplace_back(
        PageLabel::profile,
        [shop, router, richImages, invitePicker](pages::HomePageScope& scope) -> std::unique_ptr<Gtk::Widget> {
          account::ProfileLinks links;
          // Taken out of the scope for the same reason as in the dashboard: the callbacks below
          // stay with the page after this call has ended.
          ui::store::Container& c = scope.container;
          PanelAccount& a = scope.account;
          links.storeShown = [&c] { return pages::StoreShown(c); };
          links.openPlans = [&c] { c.notifier(navigationActionProvider).toPage(PageLabel::plans); };
          links.openRecharge = [shop] { shop->links().openRecharge(); };
          links.openPlanDetail = [shop](PlanDetail plan) {
            shop->links().openPlanDetail(std::move(plan), std::nullopt, std::nullopt);
          };
          links.startResetTraffic = [shop, &a](Gtk::Widget& context, int64_t plan) {
            // This link returns nothing, so the purchase runs as a task of its own. The
            // dashboard's link returns the task and leaves the waiting to its caller.
            ui::Spawn(shop::startResetTrafficPurchase(context, a, shop->links(), plan));
          };
          links.showLogin = [router] { router->replace("/login"); };
          links.updateTray = [&c] {
            // The coroutine lambda captures nothing and gets the container as a parameter.
            // Parameters go into the coroutine's frame, whereas captures stay in the temporary
            // lambda, which is gone at the end of this statement while the task may still be
            // suspended. Keep this form when changing it.
            ui::Spawn([](ui::store::Container& container) -> ui::Task<void> {
              (void)co_await container.notifier(systemActionProvider).updateTray();
            }(c));
          };
          auto page = std::make_unique<account::ProfileFragment>(c, a, std::move(links));
          // Handing the unique_ptr on does not move the widget, so this pointer stays right after
          // the return. The function that uses it is given to that same page.
          account::ProfileFragment* shown = page.get();
          shown->setSupportCard([&c, &a, shop, shown, richImages, invitePicker]() -> Gtk::Widget* {
            account::SupportLinks support;
            support.openOrders = [shop] { shop->links().openOrders(); };
            support.openKnowledge = [&c, &a, shown, richImages] {
              account::openKnowledgeCenter(*shown, c, a,
                                           {.openUrl = shop::openInDesktopBrowser, .images = richImages.get()});
            };
            support.openTrafficDetail = [&a, shown] { account::openTrafficDetail(*shown, a); };
            support.openInvite = [&c, &a, shown, invitePicker] {
              account::InviteLinks invite;
              invite.showMessage = [](const std::string& text) { globalState().showNotifier(text); };
              invite.picker = invitePicker;
              // Evaluated when the invitation page asks, so it reflects the remote configuration
              // of that moment and not of the time the card was built.
              invite.linkInput = [&c, &a] {
                const bool configured = c.read(remoteConfigProvider).has_value();
                // The panel kind is asked for just when a configuration is present. Without one,
                // configured and ppanel are both false; a missing link entry gives an empty text.
                return account::InviteLinkInput{.configured = configured,
                                                .ppanel = configured && a.api().isDavive(),
                                                .inviteLink = pages::RemoteText(c, "InviteLink").value_or("")};
              };
              account::openInviteCodePage(*shown, a, std::move(invite));
            };
            support.openCustomerService = [&c, &a, shown] {
              // Unlike the sign-in pages' button, this one passes the user and the subscription,
              // as the account holds them at the press.
              account::openCustomerService(*shown, a.data().userInfo(), a.data().subscribeInfo(), ChatLinks(c, a));
            };
            support.commissionBalance = [&a]() -> std::optional<int64_t> {
              // Keeps an unknown balance apart from an empty one: a loaded user with nothing
              // earned gives 0, no loaded user gives none.
              if (const auto& user = a.data().userInfo()) return user->commissionBalance;
              return std::nullopt;
            };
            support.openTickets = [&a, shown] {
              account::openTicketList(
                  *shown, a, {.showMessage = [](const std::string& text) { globalState().showNotifier(text); }});
            };
            support.openTools = [&c, shown] { settings_pages::OpenToolsView(c, *shown); };
            support.makeGiftCardBox = [&c, &a]() -> std::unique_ptr<Gtk::Widget> {
              // A redeemed card reloads the subscription, as a payment does.
              return std::make_unique<account::ProfileGiftCardRedeem>(
                  c, a,
                  account::GiftCardLinks{
                      .onRedeemed = [&a] { a.data().notify(PanelRefreshKind::payment); },
                      .showMessage = [](const std::string& text) { globalState().showNotifier(text); }});
            };
            support.openUrl = shop::openInDesktopBrowser;
            support.showMessage = [](const std::string& text) { globalState().showNotifier(text); };
            // A managed widget belongs to the container it is added to, so whoever receives this
            // plain pointer adds it to a parent and does not delete it.
            return Gtk::make_managed<account::SupportCard>(c, std::move(support));
          });
          return page;
        });
    // The nodes' delays after the first load, without a press; it lives as long as the page.
    auto home = std::make_shared<pages::HomePage*>(nullptr);
    links.sidebar.openTools = [home, &container] {
      // The links are made before the page exists, so home is a shared slot that is filled after
      // the construction below. A press before that does nothing.
      if (!*home) return;
      // The tools open from the page now shown; when that label has no widget, nothing opens.
      if (Gtk::Widget* shown = (*home)->page((*home)->shownPage())) settings_pages::OpenToolsView(container, *shown);
    };
    auto autoDelay = std::make_shared<pages::AutoDelayTest>(
        container, pages::AutoDelayTestLinks{.valid = [home] { return *home != nullptr; },
                                             .signedIn = [&account] { return account.signedIn(); },
                                             .loading = [home] { return *home && (*home)->loader().checking(); }});
    links.subscriptionLoaded = [autoDelay, &container] {
      autoDelay->queue();
      // Campus addresses follow the nodes of the new subscription; not waited for, 25 s at most.
      ui::Spawn([](ui::store::Container& c) -> ui::Task<void> {
        // The refresh is started in the process's scope, so it does not belong to this page's
        // task. As with the tray update, the container comes in as a parameter because the lambda
        // is a temporary.
        auto refreshed = co_await ui::WithTimeout(ui::ProcessScope().Start(campus::RefreshHostsIfEnabled(c)),
                                                  std::chrono::seconds(25));
        // The result has two layers: an empty outer one means that the 25 seconds ran out, a
        // failed inner one carries the refresh's own error. The outer test must come first, since
        // reading the inner result needs a value.
        if (!refreshed) {
          ui::commonPrint().log("campus hosts refresh timed out", ui::PrintLevel::warning);
        } else if (!*refreshed) {
          ui::commonPrint().log("campus hosts refresh failed: " + ui::compactError(refreshed->error()),
                                ui::PrintLevel::warning);
        }
      }(container));
    };
    auto page = std::make_unique<pages::HomePage>(container, account, std::move(links));
    *home = page.get();
    return page;
  });
  // Campus network mode as the preferences left it (older forms converted); nothing is sent.
  campus::MigrateLegacyOverrideDns(container);
  // The first page is built from here, so the route definitions and the converted campus settings
  // above have to be in place.
  router_->replace("/");
  SetContent(GTK_WIDGET(router_->widget().gobj()));
  // The state manager in the next line takes this binding as a plain pointer, so the binding is
  // made first. It also needs view_, which CreateView has set.
  app_binding_ = std::make_unique<GtkAppBinding>(gtk_window_, view_);
  app_state_manager_ = std::make_unique<AppStateManager>(container, app_binding_.get());
  container.notifier(themeActionProvider).updateBrightness();  // the desktop's brightness at start
  MountThemeManager(container);
  theme_root_ = std::make_unique<ThemeRoot>(container, gtk_widget_get_pango_context(GTK_WIDGET(gtk_window_)));
}

// Gives the panel account its ways into the store and the window. This runs before the router is
// made, so the callbacks look at the shell's members when they are called and not now.
void DesktopShell::LinkPanelAccount(ui::store::Container& container) {
  AppServices* services = services_.get();
  PanelAccountLinks links;
  auto stored = [&container]() -> std::optional<Profile> {
    // Searches the current list at each call for the one fixed id and returns a copy, so the
    // result stays usable after the list has changed.
    for (const auto& p : container.read(profilesProvider))
      if (p.id == ProfilesAction::kSubscriptionProfileId) return p;
    return std::nullopt;
  };
  links.deleteSubscriptionProfile = [&container, stored]() -> ui::Task<ui::Result<bool>> {
    // Having nothing to delete is no error. The answer is false without a stored profile, true
    // after a deletion, and a failure when the deletion itself failed.
    if (!stored()) co_return false;
    auto deleted =
        co_await container.notifier(profilesActionProvider).deleteProfile(ProfilesAction::kSubscriptionProfileId);
    if (!deleted) co_return ui::Fail(std::move(deleted.error()));
    co_return true;
  };
  links.showLogin = [this] {
    // The account can ask for the sign-in page before ShowAppShell has made the router; such a
    // request is dropped.
    if (router_) router_->replace("/login");
  };
  // Visibility decides, not focus: a window that is shown but lies behind another one still counts
  // as foreground.
  links.foreground = [this] { return gtk_widget_get_visible(GTK_WIDGET(gtk_window_)); };
  links.sync.download = [&container, services](Profile profile) {
    return services->profileFiles().update(std::move(profile),
                                           container.notifier(profilesActionProvider)._validateBytes());
  };
  // This coroutine uses its captured container again after suspending, and it reads captures
  // through the lambda object. The links stored in the account must therefore not be replaced
  // while it runs.
  links.sync.persistAndApply = [&container](Profile profile) -> ui::Task<ui::Result<void>> {
    // Read before the profile is moved into the store in the next line, after which its fields can
    // no longer be relied on.
    const int64_t id = profile.id;
    container.notifier(profilesActionProvider).putProfile(std::move(profile));
    // The profile is put into the list before its id becomes current, so the id does not point at
    // a profile the list lacks, and both are done before the setup applies it.
    container.notifier(currentProfileIdProvider).setValue(id);
    if (!co_await container.notifier(setupActionProvider).applyProfile({.force = true})) {
      // This early return leaves the profile in the store and current, and skips the save below.
      co_return ui::Fail(ui::Error::State("the core did not apply the subscription profile"));
    }
    // Written now: the exit does not wait for a pending save, and the next start must find
    // the subscription profile current.
    if (auto saved = co_await container.notifier(systemActionProvider).savePreferences(); !saved) {
      // A failed save is logged but does not fail the whole step, because the core has already
      // applied the profile.
      ui::commonPrint().log("saving the current profile: " + saved.error().Text(), ui::PrintLevel::warning);
    }
    co_return ui::Result<void>{};
  };
  links.sync.storedSubscriptionProfile = stored;
  links.sync.reloadGroupsHasAny = [&container]() -> ui::Task<bool> {
    // Answers from the groups that the store holds at the call; nothing is awaited.
    co_return !container.read(groupsProvider).empty();
  };
  services->panelAccount().setLinks(std::move(links));
}

void DesktopShell::MountThemeManager(ui::store::Container& container) {
  // Taking the column out of the overlay drops the overlay's reference, which could destroy it
  // together with both slots. This extra reference carries it across until the theme manager has
  // it, and is given back after that. The slot pointers stay valid, so SetContent works as before,
  // now inside the theme manager's widget.
  GtkWidget* content = GTK_WIDGET(g_object_ref(gtk_overlay_get_child(GTK_OVERLAY(view_))));
  gtk_overlay_set_child(GTK_OVERLAY(view_), nullptr);
  theme_manager_ = std::make_unique<ThemeManager>(container, content);
  g_object_unref(content);
  gtk_overlay_set_child(GTK_OVERLAY(view_), theme_manager_->widget());
}

void DesktopShell::ShowWindowShell(ui::store::Container& container) {
  WindowContainerLinks links;
  // Borrowed from the shell, which keeps owning the window.
  links.window = window_.get();
  links.updateAutoLaunch = [](bool on) { syncAutoLaunch(on); };
  // GTK draws on demand: there is no frame rendering to pause in the background.
  window_container_ = std::make_unique<WindowContainer>(container, *window_manager_, std::move(links));
  header_ = std::make_unique<WindowHeader>(*window_manager_, [&container] {
    // The close is handled in a spawned task, since the button's callback cannot wait. The
    // container is passed as a pointer parameter, again so that the coroutine does not depend on
    // the lambda's captures.
    ui::Spawn([](ui::store::Container* c) -> ui::Task<void> {
      (void)co_await c->notifier(systemActionProvider).handleClose();
    }(&container));
  });
  // The header has its own slot above the pages, so SetContent can exchange the content without
  // touching it.
  gtk_box_append(GTK_BOX(caption_slot_), header_->widget());
  caption_locale_sub_ = container.listen(
      loadedLocaleProvider, [this](const std::optional<std::string>* previous, const std::optional<std::string>& next) {
        // Without a previous value there is no change to react to. From "en" to "ru" the header's
        // texts are fetched again, while a report from "en" to "en" does nothing.
        if (previous && *previous != next) header_->actions().refreshTexts();
      });
}

ui::Task<void> DesktopShell::ShowInitFailure(std::string error, std::string stackTrace) {
  // Kept in a member, so the screen's widget outlives this coroutine.
  error_screen_ = std::make_unique<InitErrorScreen>(std::move(error), std::move(stackTrace));
  // Takes the place of whatever the window showed. The view survives this through the shell's own
  // reference.
  gtk_window_set_child(gtk_window_, error_screen_->widget());
  // Nothing runs behind the error screen: its window has the desktop's own title bar, and
  // closing it ends the application.
  window_manager_->ShowDesktopTitleBar();
  (void)co_await window_manager_->setPreventClose(false);
  // Gives back the hold taken in Attach. Without this the application would go on running after
  // its last window was closed.
  if (GtkApplication* app = gtk_window_get_application(gtk_window_)) g_application_release(G_APPLICATION(app));
  // Shown last, when the title bar, the permission to close and the released hold are in place, so
  // a user who closes the window at once really ends the application.
  co_await window_->showInitFailure();
}

}  // namespace zelk::app
