// The sign-in road when the panel misbehaves, as a user meets it: a server error, a reply that
// is no JSON and a reply of 5 MiB each show their own text in the page's banner while the page
// and what was typed stay; a panel host that stops answering gives way to the next host of the
// remote configuration, which signs the user in and serves the subscription; with no host left
// that answers directly, the embedded proxy (one of the configuration's nodes) carries the
// sign-in. A token that expired while the application was closed is renewed without the user;
// the network gone and back makes the home page load the subscription again.
// The screenshots are kept under the build directory's shots/.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/network/network_manager_testing.h"
#include "app/panel/embedded_proxy_service.h"
#include "app/profile/profile_paths.h"
#include "kernel/common/testing/loopback_port.h"
// Last: it brings Xlib's macros.
#include "launcher/launcher_panel_testing.h"

namespace {

using namespace launcher_testing;

// The error container of the light scheme of the default seed: the banner's background.
constexpr Pixel kBanner{255, 218, 214};

// A panel entry under another name of the loopback host: the client sends it through a proxy
// when one is on (only 127.0.0.1 always goes direct).
std::string ByName(const std::string& entry) {
  const std::string ip = "127.0.0.1";
  return "http://localhost" + entry.substr(entry.find(ip) + ip.size());
}

// NetworkManager on the test's private session bus, answered on a thread of its own; the
// launcher started meanwhile takes that bus for the system's.
class NetworkManagerThread {
 public:
  NetworkManagerThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    address_ = session ? session : "";
    std::promise<void> ready;
    thread_ = std::thread([this, &ready] {
      g_main_context_push_thread_default(context_);
      GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (conn) nm_ = std::make_unique<zelk::app::testing::FakeNetworkManager>(conn);
      ready.set_value();
      if (conn) g_main_loop_run(loop_);
      nm_.reset();
      if (conn) g_object_unref(conn);
      g_main_context_pop_thread_default(context_);
    });
    ready.get_future().wait();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~NetworkManagerThread() {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Queued on the loop's own context: it ends the loop even when the loop has yet to start.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool ready() const { return nm_ != nullptr; }
  zelk::app::testing::FakeNetworkManager& manager() { return *nm_; }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::string address_;
  std::unique_ptr<zelk::app::testing::FakeNetworkManager> nm_;
  std::thread thread_;
};

class LauncherPanelFailures : public LauncherPanel {
 protected:
  // The start on the sign-in page, drawn, with the keyboard over the window.
  void StartOnSignIn() {
    StartLauncher();
    id_ = WindowId();
    ASSERT_FALSE(id_.empty()) << Slurp(log_);
    ASSERT_TRUE(WaitLog("route /login\n")) << Slurp(log_);
    ASSERT_TRUE(WaitFor(
        [&] {
          auto shot = Shot::Take(id_, "failures-sign-in");
          return shot && Luma(shot->at(shot->width() / 5, shot->height() / 2)) < 90 &&
                 Luma(shot->at(shot->width() * 9 / 10, shot->height() * 9 / 10)) > 200;
        },
        30s))
        << "the sign-in page is drawn: the darkened left panel beside the light form";
    // The core link up first, as a user who waits for the page to settle.
    ASSERT_TRUE(WaitLog("init result: true")) << Slurp(log_);
    FocusWindow(id_);
  }
  // The e-mail typed once, then each password replaces the one before.
  void SignIn(const std::string& password) {
    if (!typed_email_) {
      keys_.Type("user@example.com");
      keys_.Press(XK_Return);
      typed_email_ = true;
    } else {
      keys_.Press(XK_a, /*shift=*/false, /*control=*/true);
    }
    keys_.Type(password);
    keys_.Press(XK_Return);
  }
  // A first start against a v2board panel, signed in by the keyboard, on the home shell.
  void SignedInOnHome() {
    ServePanel(TestPanel::Kind::v2board);
    SeedSettings(zelk::testing::FreeLoopbackPort());
    ASSERT_FALSE(HasFatalFailure());
    StartOnSignIn();
    ASSERT_FALSE(HasFatalFailure());
    SignIn("secret-1");
    ASSERT_TRUE(WaitLog("route /home\n")) << Slurp(log_);
  }
  void Stop() {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
  }

  // The panel's host under its name (only 127.0.0.1 goes direct while a proxy is on), and one
  // fallback node in the remote configuration: an HTTP proxy whose tunnels end at the panel's
  // accounts, as a node does that still reaches the panel. The user's own proxy stays off, so
  // only the embedded proxy can carry panel requests. On the sign-in page, the host checked
  // (or, when it is down from the start, on the sign-in page).
  std::unique_ptr<TestPanel> ServeWithFallbackNode(bool hostUp = true) {
    ServePanel(TestPanel::Kind::v2board);
    auto node = std::make_unique<TestPanel>(TestPanel::Kind::v2board);
    {
      std::lock_guard lock(node->mu);
      node->tunnels = true;
      node->latency = 5ms;  // a delay test below a millisecond counts as none
      node->notices = zelk::ui::Json::array();
    }
    const std::string nodePort = node->entry().substr(node->entry().rfind(':') + 1);
    ServeRemote(
        {ByName(panel_->entry())}, TestPanel::Kind::v2board,
        zelk::ui::Json::array(
            {{{"name", "panel-node"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", std::stoi(nodePort)}}}));
    SeedSettings(zelk::testing::FreeLoopbackPort(), /*autoRun=*/false);
    if (HasFatalFailure()) return node;
    // The embedded proxy listens on its one fixed port: these cases take turns with those of
    // every other test run on the machine (a second core cannot open the port, and its sign-in
    // fails), not only within one run.
    EXPECT_TRUE(zelk::testing::WaitForFixedLoopbackPort(zelk::app::EmbeddedProxyService::kPort));
    if (!hostUp) panel_.reset();
    StartOnSignIn();
    if (HasFatalFailure() || !hostUp) return node;
    EXPECT_TRUE(WaitFor([&] { return Count("/api/v1/guest/comm/config") > 0; }, 60s)) << "the host was checked\n"
                                                                                      << Slurp(log_);
    EXPECT_TRUE(node->requests().empty()) << "the node is not used while the host answers";
    return node;
  }
  // The sign-in came through the node's tunnel with the typed fields, the embedded proxy named
  // it, and the subscription was served and stored.
  void ExpectCarriedBy(std::unique_ptr<TestPanel>& node) {
    auto fields = node->fieldsTo("/api/v1/passport/auth/login");
    EXPECT_EQ(fields["email"], "user@example.com");
    EXPECT_EQ(fields["password"], "secret-1");
    size_t tunnels = 0;
    for (const auto& head : node->requests()) tunnels += head.starts_with("CONNECT localhost:");
    EXPECT_GE(tunnels, 1u) << "the node was reached as a proxy";
    EXPECT_TRUE(LogHas("Embedded proxy enabled: panel-node")) << Slurp(log_);
    EXPECT_TRUE(WaitFor([&] { return node->count("/s/sub-tok") > 0; }, 60s)) << Slurp(log_);
    EXPECT_EQ(zelk::app::testing::HeaderOf(node->lastTo("/api/v1/user/getSubscribe"), "Authorization"), "tok-1");
    EXPECT_TRUE(WaitFor([&] { return fs::exists(zelk::app::profileDiskPath(data_ + "/profiles", 999999)); }, 60s))
        << "the subscription is stored\n"
        << Slurp(log_);
    (void)Shot::Take(
        id_, std::string("failures-embedded-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (panel_) panel_->holdDownloads(false);
    panel_ = std::move(node);  // held downloads are released at tear-down
    Stop();
  }

  std::string id_;
  bool typed_email_ = false;
};

TEST_F(LauncherPanelFailures, EachBadReplyShowsItsTextAndADeadHostGivesWayToTheNext) {
  ServePanel(TestPanel::Kind::v2board);
  SeedSettings(zelk::testing::FreeLoopbackPort());
  ASSERT_FALSE(HasFatalFailure());
  StartOnSignIn();
  ASSERT_FALSE(HasFatalFailure());

  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string text;  // the banner's
  };
  const std::vector<Row> rows = {
      {"server-error", 500, "<html><body>Internal Server Error</body></html>",
       "Login failed, server returned format error（500）"},
      {"malformed", 200, R"({"data":{"auth_data":"tok-1")", "Login failed, server returned format error（200）"},
      // Under the 10 MiB cap: read whole, and without a token it is a refusal of its own.
      {"five-mebibytes", 200, zelk::ui::Json{{"pad", std::string(5u << 20, 'x')}}.dump(), "Login failed, please retry"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(panel_->mu);
      panel_->loginStatus = row.status;
      panel_->loginReplyOverride = row.body;
    }
    const size_t before = Count("/api/v1/passport/auth/login");
    SignIn("secret-1");
    ASSERT_TRUE(WaitLog("sign-in page: " + row.text)) << Slurp(log_);
    EXPECT_EQ(Count("/api/v1/passport/auth/login"), before + 1) << "a reply is not sent again";
    EXPECT_TRUE(WaitFor(
        [&] {
          auto shot = Shot::Take(id_, std::string("failures-") + row.name);
          // Its padding above the text: a strip of the banner's colour alone.
          return shot && shot->HasBlock(kBanner, 120, 8);
        },
        10s))
        << "the banner shows";
    EXPECT_FALSE(LogHas("route /home")) << "the page stays";
  }

  // The host stops answering: the sign-in is replayed, then the client reads the remote
  // configuration again and moves to the next host, which signs the user in.
  auto next = std::make_unique<TestPanel>(TestPanel::Kind::v2board);
  ServeRemote({panel_->entry(), next->entry()}, TestPanel::Kind::v2board);
  panel_.reset();
  SignIn("secret-1");
  ASSERT_TRUE(WaitLog("route /home\n", 120s)) << Slurp(log_);
  auto fields = next->fieldsTo("/api/v1/passport/auth/login");
  EXPECT_EQ(fields["email"], "user@example.com") << "typed once, kept through the refusals";
  EXPECT_EQ(fields["password"], "secret-1");
  ASSERT_TRUE(WaitFor([&] { return next->count("/s/sub-tok") > 0; }, 60s)) << Slurp(log_);
  EXPECT_EQ(zelk::app::testing::HeaderOf(next->lastTo("/api/v1/user/getSubscribe"), "Authorization"), "tok-1");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(zelk::app::profileDiskPath(data_ + "/profiles", 999999)); }, 60s))
      << "the next host's subscription is stored\n"
      << Slurp(log_);
  (void)Shot::Take(id_, "failures-next-host-home");
  panel_ = std::move(next);  // held downloads are released at tear-down
  Stop();
}

// While the application is closed the panel lets the token expire: the next start renews it
// with the remembered account before asking for the subscription, and the user never sees
// the sign-in page.
TEST_F(LauncherPanelFailures, AnExpiredTokenIsRenewedSilentlyAtTheNextStart) {
  SignedInOnHome();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return Count("/s/sub-tok") > 0; }, 60s)) << Slurp(log_);
  Stop();
  ASSERT_FALSE(HasFatalFailure());
  {
    std::lock_guard lock(panel_->mu);
    panel_->issueToken = panel_->validToken = "tok-2";
  }
  const size_t logins = Count("/api/v1/passport/auth/login");
  const size_t downloads = Count("/s/sub-tok");
  StartLauncher();
  ASSERT_TRUE(WaitLog("route /home\n")) << Slurp(log_);
  ASSERT_TRUE(WaitFor([&] { return Count("/s/sub-tok") > downloads; }, 90s)) << "the subscription fetched at start\n"
                                                                             << Slurp(log_);
  EXPECT_GT(Count("/api/v1/passport/auth/login"), logins) << "the silent sign-in";
  EXPECT_EQ(zelk::app::testing::HeaderOf(panel_->lastTo("/api/v1/user/getSubscribe"), "Authorization"), "tok-2");
  EXPECT_FALSE(LogHas("route /login")) << Slurp(log_);
  id_ = WindowId();
  (void)Shot::Take(id_, "failures-renewed-home");
  Stop();
  EXPECT_EQ(Slurp(data_ + "/shared_preferences.json").find("tok-2"), std::string::npos) << "never stored in the clear";
}

// The machine loses its network and gets it back (NetworkManager's active connections go and
// come again): the home page's loader asks the panel again and downloads the subscription.
TEST_F(LauncherPanelFailures, TheNetworkGoneAndBackReloadsTheSubscription) {
  NetworkManagerThread network;
  ASSERT_TRUE(network.ready()) << "the test's session bus";
  SignedInOnHome();
  ASSERT_FALSE(HasFatalFailure());
  const std::string stored = zelk::app::profileDiskPath(data_ + "/profiles", 999999);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(stored); }, 60s)) << Slurp(log_);
  const size_t signedInAt = Slurp(log_).size();
  ASSERT_TRUE(WaitLog("connectivityChanged [ConnectivityResult.ethernet]"))
      << "the launcher follows the test's NetworkManager\n"
      << Slurp(log_);
  const size_t asked = Count("/api/v1/user/getSubscribe");
  const size_t downloads = Count("/s/sub-tok");

  network.manager().setTypes({});
  network.manager().Changed("ActiveConnections", /*invalidated=*/true);
  ASSERT_TRUE(WaitLog("connectivityChanged [ConnectivityResult.none]")) << Slurp(log_);
  // Only an absence of two seconds or more counts as the network having been gone.
  std::this_thread::sleep_for(2500ms);
  network.manager().setTypes({"802-3-ethernet"});
  network.manager().Changed("ActiveConnections");
  ASSERT_TRUE(WaitFor([&] { return Count("/s/sub-tok") > downloads; }, 60s)) << "the loader downloads again\n"
                                                                             << Slurp(log_);
  EXPECT_GT(Count("/api/v1/user/getSubscribe"), asked);
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(Slurp(log_).find("route /login", signedInAt), std::string::npos) << "still signed in\n" << Slurp(log_);
  Stop();
}

// The sign-in's connections to the panel's host are cut on the way while its configuration
// probe still answers: the sign-in is sent again three times, the host search finds the same
// host and no other, and the embedded proxy (the configuration's one node) carries it.
TEST_F(LauncherPanelFailures, ACutSignInIsReplayedThenCarriedByTheEmbeddedProxy) {
  auto node = ServeWithFallbackNode();
  ASSERT_FALSE(HasFatalFailure());
  {
    std::lock_guard lock(panel_->mu);
    panel_->cutSignIns = true;
  }
  SignIn("secret-1");
  ASSERT_TRUE(WaitLog("route /home\n", 150s)) << Slurp(log_);
  EXPECT_EQ(Count("/api/v1/passport/auth/login"), 4u)
      << "sent once and replayed three times, never again to the same host";
  ExpectCarriedBy(node);
}

// A first start where the panel's host never answers: the sign-in page's configuration check
// starts the embedded proxy (after the core that is still starting is ready), and the user
// signs in through it.
TEST_F(LauncherPanelFailures, AFirstStartWithoutThePanelSignsInThroughTheEmbeddedProxy) {
  auto node = ServeWithFallbackNode(/*hostUp=*/false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitLog("Embedded proxy enabled: panel-node", 90s)) << Slurp(log_);
  EXPECT_FALSE(LogHas("Enable embedded proxy failed")) << "the core is made ready first\n" << Slurp(log_);
  SignIn("secret-1");
  ASSERT_TRUE(WaitLog("route /home\n", 150s)) << Slurp(log_);
  ExpectCarriedBy(node);
}

// The panel's host stops answering at all: the configuration's host probe fails directly, the
// embedded proxy is started for it, and the sign-in goes through it.
TEST_F(LauncherPanelFailures, APanelHostGoneIsReachedThroughTheEmbeddedProxy) {
  auto node = ServeWithFallbackNode();
  ASSERT_FALSE(HasFatalFailure());
  panel_.reset();
  SignIn("secret-1");
  ASSERT_TRUE(WaitLog("route /home\n", 150s)) << Slurp(log_);
  ExpectCarriedBy(node);
}

}  // namespace
