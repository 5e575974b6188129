/*
 * Drives the tray from the store to the desktop and back. TrayFixture puts a real Tray and AppTray
 * over a recording channel, so the tests read what would be sent and feed native calls in through
 * handleNativeCall. The last test uses the real item from CreateAppTray on a private D-Bus session
 * instead and checks the resulting proxy settings with gsettings. The manager's refreshes run as
 * tasks, so after a store change a test has to run the main loop before it looks at the result.
 */
#include "app/manager/tray/tray_manager.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/actions/system/system_action.h"
#include "app/common/async/testing.h"
#include "app/common/process/process.h"
#include "app/manager/proxy/proxy_manager.h"
#include "app/providers/config_state.h"
#include "app/proxy/linux_proxy.h"
#include "app/tray/sni_tray.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ui::store::Container;
using ui::testing::RunLoopUntil;

// The tray's native side, answering every call with true and keeping what it was sent.
class RecordingChannel : public TrayChannel {
 public:
  ui::Task<ui::Result<Json>> invoke(std::string method, Json args) override {
    calls.push_back({method, args});
    co_return Json(true);
  }
  std::vector<std::pair<std::string, Json>> calls;
  // Searches from the end because other calls, such as the final "hide", may follow the last
  // "show"; without one it gives a null document. The reference points into calls, so a later
  // invoke can invalidate it: copy it if it has to survive the next refresh.
  const Json& lastShown() const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->first == "show") return it->second;
    static const Json none;
    return none;
  }
};

std::vector<std::string> Labels(const Json& menu) {
  std::vector<std::string> labels;
  // An item without a label becomes "-", which keeps a separator's place in the expected list.
  for (const auto& item : menu) labels.push_back(item.value("label", "-"));
  return labels;
}

std::string IconFile(const Json& shown) {
  return fs::path(shown["icon"]["path"].get<std::string>()).filename().string();
}

bool Refreshed(Container& c) {
  auto r = ui::testing::RunSync(c.notifier(systemActionProvider).updateTray());
  return r && r->has_value();
}

struct TrayFixture {
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<Tray> tray = std::make_shared<Tray>(channel, "/nonexistent", "launcher");
  std::vector<std::string> copied;
  int windowShows = 0;
  AppTrayLinks links;
  std::shared_ptr<AppTray> app;
  std::unique_ptr<Container> container;

  TrayFixture() {
    links.showWindow = [this] {
      ++windowShows;
      return ui::MakeReadyFuture(ui::Result<void>{});
    };
    links.copyText = [this](const std::string& text) { copied.push_back(text); };
    app = std::make_shared<AppTray>(tray, links);
    auto shell = std::make_shared<SystemShell>();
    AttachAppTray(*shell, app);
    auto overrides = buildConfigOverrides(Config{});
    overrides.push_back(ui::store::OverrideWithValue(systemShellProvider, std::shared_ptr<const SystemShell>(shell)));
    container = std::make_unique<Container>(std::move(overrides));
  }
  bool Refresh() { return Refreshed(*container); }
  // Enters where the native item's callback enters in CreateAppTray, so a click takes the same
  // path from there on.
  void Click(int64_t id) { tray->handleNativeCall("onMenuItemSelected", Json{{"id", id}}); }
};

TEST(AppTray, TheMenuAndIconFollowTheStoreAndTheItemsReachTheActions) {
  TrayFixture f;
  TrayManager manager(*f.container, f.app, f.links);
  ASSERT_TRUE(f.Refresh());
  ASSERT_TRUE(f.Refresh());  // an identical tray is not sent again
  ASSERT_EQ(f.channel->calls.size(), 1u);
  const Json stopped = f.channel->lastShown();
  EXPECT_EQ(stopped["toolTip"], "Zelk云");
  EXPECT_EQ(stopped["icon"]["size"], 18);
  EXPECT_EQ(IconFile(stopped), "icon.png");
  EXPECT_EQ(Labels(stopped["menu"]),
            (std::vector<std::string>{"Show", "Auto launch", "Copying environment variables", "-", "Exit"}));
  // The ids fit one count through the menu, a parent before its children and separators included:
  // the fifth shell has 1031, the separator 1032, Exit 1033. They shift when entries appear, so an
  // id belongs to one shape of the menu.
  EXPECT_EQ(stopped["menu"][2]["items"][4]["id"], 1031);
  EXPECT_EQ(stopped["menu"][4]["id"], 1033);

  // Running: the switches appear and the manager refreshes the tray by itself.
  f.container->notifier(runTimeProvider).setValue(1);
  ASSERT_TRUE(RunLoopUntil([&] { return f.channel->calls.size() == 2 && f.tray->shown(); }, 5s));
  const Json running = f.channel->lastShown();
  EXPECT_EQ(Labels(running["menu"]), (std::vector<std::string>{"Show", "TUN", "System proxy", "-", "Auto launch",
                                                               "Copying environment variables", "-", "Exit"}));
  // The default settings have the system proxy on and TUN off, which is why this switch is checked
  // and the icon blue.
  EXPECT_EQ(running["menu"][2]["checked"], true);
  EXPECT_EQ(IconFile(running), "icon_blue.png");

  // The steps build on each other, starting with the system proxy on and TUN off. The ids are
  // those of the running menu: TUN 1025, system proxy 1026, a separator, auto launch 1028.
  struct Step {
    int64_t id;
    const char* icon;
    bool tun, systemProxy, autoLaunch;
  } steps[] = {
      {1025, "icon_red.png", true, true, false},     // TUN on beside the system proxy
      {1026, "icon_green.png", true, false, false},  // system proxy off
      {1025, "icon.png", false, false, false},       // TUN off
      {1028, "icon.png", false, false, true},        // auto launch
  };
  for (const auto& s : steps) {
    const size_t before = f.channel->calls.size();
    f.Click(s.id);
    ASSERT_TRUE(RunLoopUntil([&] { return f.channel->calls.size() == before + 1; }, 5s)) << s.id;
    EXPECT_EQ(IconFile(f.channel->lastShown()), s.icon) << s.id;
    EXPECT_EQ(f.container->read(patchVortaConfigProvider).tun.enable, s.tun);
    EXPECT_EQ(f.container->read(networkSettingProvider).systemProxy, s.systemProxy);
    EXPECT_EQ(f.container->read(appSettingProvider).autoLaunch, s.autoLaunch);
  }

  // Copying for a shell uses the mixed port; the icon shows the window.
  const int64_t port = f.container->read(patchVortaConfigProvider).mixedPort;
  f.Click(1030);  // Bash
  ASSERT_EQ(f.copied.size(), 1u);
  EXPECT_EQ(f.copied[0], *ProxyEnvText(port, "bash"));
  f.tray->handleNativeCall("onIconActivated", Json());
  ASSERT_TRUE(RunLoopUntil([&] { return f.windowShows == 1; }, 5s));

  // The exit hides the tray, and nothing is shown after it.
  f.Click(1036);
  ASSERT_TRUE(RunLoopUntil([&] { return f.channel->calls.back().first == "hide"; }, 5s));
  EXPECT_TRUE(f.app->isShutDown());
  const size_t calls = f.channel->calls.size();
  // Clearing the run time changes the tray state while the manager still listens, so it is the
  // shut-down AppTray that keeps the channel quiet. An absent call cannot be waited for, hence the
  // fixed 50 ms.
  f.container->notifier(runTimeProvider).setValue(std::nullopt);
  ui::testing::RunLoopFor(50ms);
  EXPECT_EQ(f.channel->calls.size(), calls);
}

// The menu's labels follow the language: a change of the loaded locale refreshes the tray, the
// first locale loaded and a reload of the same one do not.
TEST(AppTray, ALocaleChangeRefreshesTheTray) {
  auto refreshes = std::make_shared<int>(0);
  auto shell = std::make_shared<SystemShell>();
  // Counts requests at the shell's hook rather than calls on the channel, where an identical tray
  // would not be sent again and a refresh could go unseen.
  shell->updateTray = [refreshes](Container&) {
    ++*refreshes;
    return ui::MakeReadyFuture(ui::Result<void>{});
  };
  auto overrides = buildConfigOverrides(Config{});
  overrides.push_back(ui::store::OverrideWithValue(systemShellProvider, std::shared_ptr<const SystemShell>(shell)));
  Container c(std::move(overrides));
  auto tray = std::make_shared<Tray>(std::make_shared<RecordingChannel>(), "/nonexistent", "launcher");
  TrayManager manager(c, std::make_shared<AppTray>(tray, AppTrayLinks{}), AppTrayLinks{});
  auto& locale = c.notifier(loadedLocaleProvider);
  locale.setValue(std::string("en"));
  ui::testing::RunLoopFor(20ms);
  EXPECT_EQ(*refreshes, 0);
  locale.setValue(std::string("zh_CN"));
  ASSERT_TRUE(RunLoopUntil([&] { return *refreshes == 1; }, 5s));
  // The repeated locale must add nothing and the cleared one exactly one refresh; if both counted,
  // the total would pass 2.
  locale.setValue(std::string("zh_CN"));
  locale.setValue(std::nullopt);
  ASSERT_TRUE(RunLoopUntil([&] { return *refreshes == 2; }, 5s));
  manager.dispose();
  locale.setValue(std::string("ja"));
  ui::testing::RunLoopFor(20ms);
  EXPECT_EQ(*refreshes, 2);
}

// The texts are compared whole because a shell reads them as they are: cmd gets two lines joined
// by CRLF with no line end after the last, cmd and PowerShell get no all_proxy, and zsh stands for
// a shell that has no text.
TEST(AppTray, EnvironmentTextsOfEachShell) {
  const std::string u = "http://127.0.0.1:7890";
  struct Case {
    const char* shell;
    std::optional<std::string> text;
  } cases[] = {
      {"bash", "export http_proxy=" + u + " https_proxy=" + u + " all_proxy=" + u},
      {"fish", "set -x http_proxy " + u + "; set -x https_proxy " + u + "; set -x all_proxy " + u},
      {"nushell", "load-env { http_proxy: \"" + u + "\", https_proxy: \"" + u + "\", all_proxy: \"" + u + "\" }"},
      {"cmd", "set http_proxy=" + u + "\r\nset https_proxy=" + u},
      {"powershell", "$env:HTTP_PROXY=\"" + u + "\"; $env:HTTPS_PROXY=\"" + u + "\""},
      {"zsh", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyEnvText(7890, c.shell), c.text) << c.shell;
}

// A private session bus with a StatusNotifierWatcher that records the item registering with it.
class PrivateSessionBus {
 public:
  PrivateSessionBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    // Points the session bus address at the private bus, so it has to come before g_bus_get_sync,
    // which would otherwise connect to the desktop's own bus. GLib shares that session connection
    // within the process.
    g_test_dbus_up(bus_);
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    info_ = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
        "<arg name='service' type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* call, gpointer self) {
          // The "&s" only borrows the text from params; assigning it to item makes the copy that
          // outlives this call and later serves as the click's destination.
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          static_cast<PrivateSessionBus*>(self)->item = service;
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                             nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                          nullptr, nullptr, nullptr);
    // The tray host's connection apart from the item's, so the item's loop can answer it.
    host_ = g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus_),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
    // Owning a name completes on the main loop; this gives it time before a tray looks for the
    // watcher.
    ui::testing::RunLoopFor(100ms);
  }
  ~PrivateSessionBus() {
    // Both connections are released before the bus stops: g_test_dbus_down waits for the shared
    // session connection to go away.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_node_info_unref(info_);
    g_object_unref(host_);
    g_object_unref(conn_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  // The host's click on a menu item, answered while the loop serves the item.
  bool ClickMenuItem(int32_t id) {
    bool done = false, ok = false;
    // The reply writes into this stack frame. The call gives up after 2000 ms, well within the 5 s
    // wait, so the callback has run before the frame goes; keep that order of the two times.
    struct Reply {
      bool* done;
      bool* ok;
    } reply{&done, &ok};
    g_dbus_connection_call(
        host_, item.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          *r->ok = value != nullptr;
          if (value) g_variant_unref(value);
          *r->done = true;
        },
        &reply);
    return RunLoopUntil([&] { return done; }, 5s) && ok;
  }

  std::string item;

 private:
  GTestDBus* bus_;
  GDBusConnection* conn_ = nullptr;
  GDBusConnection* host_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint reg_ = 0, owner_ = 0;
};

std::string GSettingsGet(const std::string& schema, const std::string& key) {
  auto r = ui::RunAndWait({"gsettings", "get", schema, key});
  if (!r || r->status != 0) return "unreadable";
  // gsettings ends its output with a newline and prints strings in single quotes but numbers bare,
  // which is why the test expects "'none'" yet compares the port unquoted.
  std::string text = r->stdoutText;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The whole road: a click in the desktop's tray menu switches the system proxy in the store,
// and the proxy manager writes the desktop's real proxy settings.
TEST(AppTray, ASystemProxyClickInTheTrayMenuSwitchesTheDesktopProxySettings) {
  if (!HasExecutableOnPath("gsettings")) GTEST_SKIP() << "gsettings is not installed";
  // Home, configuration folder and settings backend move to a folder of this process before
  // anything reads them, so the test and the gsettings children, which inherit the environment,
  // use one key file and leave the user's settings alone.
  fs::path home = fs::temp_directory_path() / ("zelk-tray-proxy-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  {
    PrivateSessionBus bus;
    AppTrayLinks links;
    auto app = CreateAppTray("/nonexistent", links);
    auto shell = std::make_shared<SystemShell>();
    AttachAppTray(*shell, app);
    auto overrides = buildConfigOverrides(Config{});
    overrides.push_back(ui::store::OverrideWithValue(systemShellProvider, std::shared_ptr<const SystemShell>(shell)));
    Container c(std::move(overrides));
    // The default has the proxy on; starting from off makes the first click the one that switches
    // it on.
    c.notifier(networkSettingProvider).update([](const NetworkProps& n) {
      NetworkProps next = n;
      next.systemProxy = false;
      return next;
    });
    // The switch with id 1026 is in the menu only while running.
    c.notifier(runTimeProvider).setValue(1);
    // The manager's end switches the desktop proxy off without waiting: the test waits for it.
    SystemProxyControl control = MakeSystemProxyControl((home / "data").string());
    // Declared before the proxy manager, whose end still adds to it through the wrapper below.
    std::vector<ui::Future<bool>> stops;
    auto stop = control.stopSystemProxy;
    control.stopSystemProxy = [stop, &stops](bool flushDns) {
      stops.push_back(stop(flushDns));
      return stops.back();
    };
    auto proxy = InstallProxyManager(c, control);
    auto tray = InstallTrayManager(c, app, links);
    ASSERT_TRUE(Refreshed(c));
    // Waits for the item to register, as a click needs its bus name, and for the proxy manager to
    // come to rest before the mode is read.
    ASSERT_TRUE(RunLoopUntil([&] { return !bus.item.empty() && proxy->idle(); }, 5s));
    EXPECT_EQ(GSettingsGet("org.gnome.system.proxy", "mode"), "'none'");

    const std::string port = std::to_string(c.read(patchVortaConfigProvider).mixedPort);
    ASSERT_TRUE(bus.ClickMenuItem(1026));  // "System proxy"
    ASSERT_TRUE(RunLoopUntil([&] { return GSettingsGet("org.gnome.system.proxy", "mode") == "'manual'"; }, 10s));
    EXPECT_EQ(GSettingsGet("org.gnome.system.proxy.http", "port"), port);
    EXPECT_EQ(GSettingsGet("org.gnome.system.proxy.socks", "host"), "'127.0.0.1'");

    ASSERT_TRUE(bus.ClickMenuItem(1026));
    ASSERT_TRUE(RunLoopUntil([&] { return GSettingsGet("org.gnome.system.proxy", "mode") == "'none'"; }, 10s));
    ASSERT_TRUE(RunLoopUntil([&] { return proxy->idle(); }, 5s));
    tray.reset();
    // Ending the manager starts one more stop, which the wrapper records; the folder must not be
    // removed while that is still writing.
    proxy.reset();
    ASSERT_TRUE(RunLoopUntil([&] { return stops.back().IsDone(); }, 10s));
    ASSERT_TRUE(ui::testing::Wait(app->shutdown()));
  }
  ::unsetenv("GSETTINGS_BACKEND");
  fs::remove_all(home);
}

}  // namespace
}  // namespace zelk::app
