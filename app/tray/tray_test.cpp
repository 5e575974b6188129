/*
 * Checks the tray at three levels: the encoding alone, Tray against a scripted channel, and Tray
 * with SniTray over a private D-Bus session. Menu builds the tray that all three levels use, so
 * the ids 1024 to 1033 mean the same items throughout. Asynchronous results arrive only while the
 * main loop runs, so the tests drive it through Wait and RunLoopUntil instead of blocking. The bus
 * tests act as both the watcher that an item registers with and the host that reads and clicks it.
 */
#include <gio/gio.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/tray/sni_tray.h"
#include "app/tray/tray.h"

namespace zelk::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ui::testing::RunLoopUntil;
using ui::testing::Wait;

// The actions keep the clicks pointer, and encoding copies them, so the counter must outlive every
// tray built from this description. "Show" adds 1 and "Auto launch" adds 10, which lets one sum
// tell which of them ran.
TrayDescription Menu(int* clicks, bool checked = false, std::string tip = "Zelk云") {
  TrayDescription description;
  description.icon.assetPath = "assets/images/icon.png";
  description.toolTip = std::move(tip);
  description.menu.push_back({TrayMenuAction{"Show", true, [clicks] { ++*clicks; }}});
  description.menu.push_back({TrayMenuCheckbox{"Auto launch", checked, true, [clicks] { *clicks += 10; }}});
  TrayMenuSubmenu copy{"Copying environment variables", {}, true};
  for (const char* shell : {"Bash", "Fish", "Nushell", "CMD", "PowerShell"})
    copy.items.push_back({TrayMenuAction{shell, true, {}}});
  description.menu.push_back({copy});
  description.menu.push_back({TrayMenuSeparator{}});
  description.menu.push_back({TrayMenuAction{"Exit", true, {}}});
  return description;
}

// Pins the numbering and the signature together. The separator and the submenu use up ids like the
// other items, so "Exit" after the five shells lands on 1033.
TEST(TrayCodec, IdsAreDepthFirstFrom1024AndTheSignatureFollowsWhatIsShown) {
  int clicks = 0;
  EncodedTray e = TrayCodec::encode(Menu(&clicks));
  ASSERT_EQ(e.menu.size(), 5u);
  EXPECT_EQ(e.menu[0]["id"], 1024);
  EXPECT_EQ(
      e.menu[1],
      (Json{{"id", 1025}, {"type", "checkbox"}, {"label", "Auto launch"}, {"enabled", true}, {"checked", false}}));
  EXPECT_EQ(e.menu[2]["id"], 1026);
  EXPECT_EQ(e.menu[2]["items"][0]["id"], 1027);
  EXPECT_EQ(e.menu[2]["items"][4]["id"], 1031);
  EXPECT_EQ(e.menu[3], (Json{{"id", 1032}, {"type", "separator"}}));
  EXPECT_EQ(e.menu[4]["id"], 1033);
  // Five top-level items and five shells make ten entries; the table is flat although the menu is
  // nested.
  EXPECT_EQ(e.handlers->size(), 10u);
  // Each Menu call makes new callback objects, yet the signatures match, because only what is
  // visible counts.
  EXPECT_EQ(TrayCodec::encode(Menu(&clicks)).signature, e.signature);
  EXPECT_NE(TrayCodec::encode(Menu(&clicks, true)).signature, e.signature);
  EXPECT_NE(TrayCodec::encode(Menu(&clicks, false, "other")).signature, e.signature);
}

// A native side that answers from a script and records the calls.
class FakeChannel : public TrayChannel {
 public:
  // Both arguments are taken by value, so they stay valid in the coroutine while it waits.
  ui::Task<ui::Result<Json>> invoke(std::string method, Json args) override {
    calls.push_back({method, args});
    co_await ui::Delay(std::chrono::milliseconds(2));
    // The switches are read after the delay, so a test must leave them set until the call has
    // finished.
    if (fail) co_return ui::Fail(ui::Error::Io("channel down"));
    co_return Json(answer);
  }
  std::vector<std::pair<std::string, Json>> calls;
  bool answer = true;
  bool fail = false;
};

TEST(Tray, UnchangedTraysAreNotSentAgainAndCallbacksReachTheMenu) {
  // The process id in the folder name keeps test runs that overlap from sharing files.
  fs::path assets = fs::temp_directory_path() / ("zelk-tray-" + std::to_string(::getpid()));
  // With only the 2.0x variant and the plain file present, the search has to pass over 4.0x and
  // 3.0x and still prefer 2.0x to the asset itself.
  fs::create_directories(assets / "assets/images/2.0x");
  std::ofstream(assets / "assets/images/icon.png") << "x";
  std::ofstream(assets / "assets/images/2.0x/icon.png") << "x";
  auto channel = std::make_shared<FakeChannel>();
  Tray tray(channel, assets.string(), "launcher");
  int clicks = 0;
  std::vector<TrayEvent> events;
  auto sub = tray.events().Listen([&](const TrayEvent& e) { events.push_back(e); });

  EXPECT_TRUE(*Wait(tray.hide()));  // never shown: nothing sent
  EXPECT_TRUE(*Wait(tray.show(Menu(&clicks))));
  EXPECT_TRUE(*Wait(tray.show(Menu(&clicks))));  // same tray: nothing sent
  ASSERT_EQ(channel->calls.size(), 1u);
  const Json& sent = channel->calls[0].second;
  EXPECT_EQ(sent["id"], "launcher");
  EXPECT_EQ(sent["icon"]["path"], (assets / "assets/images/2.0x/icon.png").string());
  EXPECT_EQ(sent["title"], "");
  EXPECT_EQ(sent["menu"].size(), 5u);

  tray.handleNativeCall("onMenuItemSelected", Json{{"id", 1024}});
  tray.handleNativeCall("onMenuItemSelected", Json{{"id", 1025}});
  tray.handleNativeCall("onMenuItemSelected", Json{{"id", 1026}});  // a submenu: nothing
  tray.handleNativeCall("onMenuItemSelected", Json{{"id", 5000}});  // unknown: nothing
  tray.handleNativeCall("onMenuItemSelected", Json("garbage"));
  tray.handleNativeCall("onIconActivated", Json());
  // One click on 1024 and one on 1025 give 1 + 10 = 11; the submenu, the unknown id and the
  // malformed argument add nothing.
  EXPECT_EQ(clicks, 11);
  // Three events are expected from six calls: two selections and one activation. The ignored calls
  // must not report an event either.
  ASSERT_TRUE(RunLoopUntil([&] { return events.size() == 3; }));
  EXPECT_EQ(events, (std::vector<TrayEvent>{TrayEvent::menuItemSelected, TrayEvent::menuItemSelected,
                                            TrayEvent::iconActivated}));

  // A changed check mark is sent; a failed or refused show makes the next one send again.
  EXPECT_TRUE(*Wait(tray.show(Menu(&clicks, true))));
  channel->answer = false;
  // A refusal is an answer other than true, not an error, so the show itself still succeeds.
  EXPECT_TRUE(*Wait(tray.show(Menu(&clicks))));
  channel->answer = true;
  EXPECT_TRUE(*Wait(tray.show(Menu(&clicks))));
  // The four sends are the first tray, the checked one, the refused unchecked one, and the same
  // unchecked one again after the refusal.
  EXPECT_EQ(channel->calls.size(), 4u);
  channel->fail = true;
  // Neither future is awaited before both calls are made, so the hide is really queued while the
  // show is unfinished.
  auto failed = tray.show(Menu(&clicks, false, "x"));
  auto hidden = tray.hide();  // queued behind the failing show, still runs
  EXPECT_FALSE(*Wait(failed));
  // Without the dereference used elsewhere, this asks only that the hide finishes, not that it
  // succeeds: the channel is still set to fail.
  EXPECT_TRUE(Wait(hidden));
  EXPECT_EQ(channel->calls.back().first, "hide");
  fs::remove_all(assets);
}

// The StatusNotifierItem on a private session bus with a watcher of the test's.
class SessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Starting the test bus points the session address in the environment at it, so this must come
    // before g_bus_get_sync, which would otherwise look for the user's own session.
    g_test_dbus_up(bus_);
    conn_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(conn_, nullptr);
    static const char* xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
      </interface></node>)";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    // GDBus takes plain C function pointers, so the lambda captures nothing and reaches the
    // fixture through the data pointer.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          const gchar* service = nullptr;
          // "&s" borrows the string from params, so it is copied into registered before the
          // handler returns.
          g_variant_get(params, "(&s)", &service);
          static_cast<SessionBus*>(data)->registered = service;
          // The method has no output arguments, so a null value serves as the empty reply; with no
          // reply at all the caller would wait for its timeout.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is exported before the name is requested, so whoever sees the name appear finds
    // the object already there.
    reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                             nullptr, nullptr);
    name_ = g_bus_own_name_on_connection(conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                         nullptr, nullptr, nullptr);
    // The host's own connection: a synchronous call on the item's connection could never be
    // answered while it blocks the loop that serves the item.
    host_ = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
    // Owning a name is asynchronous; the loop needs this time to get the bus's answer before a
    // test looks for the watcher.
    ui::testing::RunLoopFor(std::chrono::milliseconds(100));
  }
  // The references are dropped before the bus goes down, because g_test_dbus_down waits for the
  // shared session connection to be released.
  void TearDown() override {
    g_bus_unown_name(name_);
    g_dbus_connection_unregister_object(conn_, reg_);
    g_dbus_node_info_unref(info_);
    g_object_unref(host_);
    g_object_unref(conn_);
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  // Calls the item as a tray host would, letting the loop that serves the item run meanwhile.
  GVariant* CallItem(const std::string& service, const char* path, const char* iface, const char* method,
                     GVariant* args) {
    // The callback writes into this stack object, so the function must not return before the call
    // ends. The 2 second call timeout is shorter than the 5 second wait, so even an unanswered
    // call completes in time.
    struct Reply {
      GVariant* value = nullptr;
      std::string error;
      bool done = false;
    } reply;
    g_dbus_connection_call(
        host_, service.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          GError* error = nullptr;
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
          if (error) {
            r->error = error->message;
            g_error_free(error);
          }
          r->done = true;
        },
        &reply);
    EXPECT_TRUE(RunLoopUntil([&] { return reply.done; }, std::chrono::seconds(5)));
    EXPECT_EQ(reply.error, "");
    // The caller owns the returned value and must unref it; it is null when the call failed.
    return reply.value;
  }

  std::string registered;
  GTestDBus* bus_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusConnection* host_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint reg_ = 0, name_ = 0;
};

TEST_F(SessionBus, TheItemRegistersExportsItsMenuAndReportsClicks) {
  std::shared_ptr<Tray> tray;
  // Tray needs the channel and the channel needs Tray, so the callback captures the still empty
  // pointer by reference. It must be assigned before the first native call comes in.
  auto sni = std::make_shared<SniTray>([&](const std::string& m, const Json& a) { tray->handleNativeCall(m, a); });
  tray = std::make_shared<Tray>(sni, "/tmp", "launcher");
  int clicks = 0;
  std::vector<TrayEvent> events;
  auto sub = tray->events().Listen([&](const TrayEvent& e) { events.push_back(e); });
  ASSERT_TRUE(*Wait(tray->show(Menu(&clicks))));
  EXPECT_TRUE(tray->shown());
  ASSERT_TRUE(RunLoopUntil([&] { return !registered.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(registered, sni->busName());

  // What a tray host reads: the tool tip and the menu layout with the items' ids.
  GVariant* tip = CallItem(registered, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
  ASSERT_NE(tip, nullptr);
  // Properties.Get wraps its value in a variant, which has to be opened before the tool tip's own
  // structure can be read.
  GVariant* inner = nullptr;
  g_variant_get(tip, "(v)", &inner);
  const gchar* title = nullptr;
  // The nulls skip the icon name, the pixmaps and the text. The title is borrowed from inner, so
  // it is compared before inner is released.
  g_variant_get(inner, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  EXPECT_STREQ(title, "Zelk云");
  g_variant_unref(inner);
  g_variant_unref(tip);

  // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list asks for all
  // properties.
  GVariant* layout = CallItem(registered, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  EXPECT_EQ(g_variant_n_children(children), 5u);
  // Children travel as variants, so each is unboxed before its id can be read. Index 1 is "Auto
  // launch", hence 1025.
  GVariant* boxed = g_variant_get_child_value(children, 1);
  GVariant* second = g_variant_get_variant(boxed);
  g_variant_unref(boxed);
  gint32 id = 0;
  g_variant_get_child(second, 0, "i", &id);
  EXPECT_EQ(id, 1025);
  g_variant_unref(second);
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);

  // A click on "Show" in the host's menu runs the item's action; a left click on the icon is
  // an activation.
  g_variant_unref(CallItem(registered, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", 1024, "clicked", g_variant_new_int32(0), 0u)));
  g_variant_unref(CallItem(registered, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 0, 0)));
  ASSERT_TRUE(RunLoopUntil([&] { return events.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(events, (std::vector<TrayEvent>{TrayEvent::menuItemSelected, TrayEvent::iconActivated}));

  ASSERT_TRUE(*Wait(tray->hide()));
  // The bus name is empty again once hide has completed, so the item is no longer reachable under
  // it.
  EXPECT_TRUE(sni->busName().empty());
}

}  // namespace
}  // namespace zelk::app
