// The road every user takes first, as a user takes it: the launcher starts on the start gate,
// shows the sign-in page, refuses a wrong password with the panel's own message, signs in with
// the right one (typed on the keyboard through the X server), lands on the home shell with the
// loading overlay while the subscription downloads, and the real core checks, stores and
// applies it: curl through the mixed port reaches a local server through a real ss-server. A
// restart comes back signed in; a session the panel no longer knows returns to sign-in. A
// ppanel panel that asks for a picture captcha shows it, gets the typed answer and serves the
// subscription from its list, which is downloaded and stored the same way. The
// screenshots are kept under the build directory's shots/ for a developer to look at.
#include <gtest/gtest.h>

#include <cctype>

#include "app/common/crypto/crypto.h"
#include "app/profile/profile_paths.h"
#include "app/settings/config.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/peer_process.h"
#include "kernel/common/testing/scripted_server.h"
// Last: it brings Xlib's macros.
#include "launcher/launcher_panel_testing.h"

namespace {

using namespace launcher_testing;
using zelk::app::testing::BodyOf;
using zelk::app::testing::FormOf;
using zelk::app::testing::HeaderOf;

constexpr const char* kSsServer = "/usr/bin/ss-server";
constexpr const char* kSsPassword = "panel-e2e-password";
// A captcha picture: 120 x 48, all rgb(220,30,30).
constexpr const char* kCaptchaPng =
    "iVBORw0KGgoAAAANSUhEUgAAAHgAAAAwCAIAAABVDSmEAAAAW0lEQVR42u3QMQ0AAAgDsCmZf1GIwQUHaVIFzbQciALRohEtWrQF0aIRLVq0BdGiES"
    "1aNKJFI1q0aESLRrRo0YgWjWjRohEtGtGiRSNaNKJFi0a0aESLFo3oDxZnn51pee8NWgAAAABJRU5ErkJggg==";

TEST_F(LauncherPanel, SignInDownloadsAppliesAndKeepsTheSubscription) {
  if (!zelk::testing::HaveProgram(kSsServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  const int ssPort = zelk::testing::FreeLoopbackPort();
  auto ss = std::make_unique<zelk::testing::PeerProcess>(std::vector<std::string>{
      kSsServer, "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", kSsPassword, "-m", "aes-128-gcm"});
  ASSERT_TRUE(ss->Started() && zelk::testing::WaitTcpListening(ssPort));
  ServePanel(TestPanel::Kind::v2board);
  {
    std::lock_guard lock(panel_->mu);
    panel_->document = "proxies:\n  - {name: node, type: ss, server: 127.0.0.1, port: " + std::to_string(ssPort) +
                       ", cipher: aes-128-gcm, password: " + kSsPassword +
                       "}\nproxy-groups:\n  - {name: Pick, type: select, proxies: [node]}\nrules:\n  - MATCH,Pick\n";
  }
  const int mixedPort = zelk::testing::FreeLoopbackPort();
  SeedSettings(mixedPort);
  ASSERT_FALSE(HasFatalFailure());

  // The start gate, then the sign-in page (no token is stored).
  StartLauncher();
  const std::string id = WindowId();
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  ASSERT_TRUE(WaitLog("route /\n")) << Slurp(log_);
  ASSERT_TRUE(WaitLog("route /login\n")) << Slurp(log_);
  std::optional<Shot> signIn;
  // The page is drawn after the route changed: look again until the form is there.
  ASSERT_TRUE(WaitFor(
      [&] {
        signIn = Shot::Take(id, "panel-sign-in");
        if (!signIn) return false;
        const Pixel left = signIn->at(signIn->width() / 5, signIn->height() / 2);
        const Pixel right = signIn->at(signIn->width() * 9 / 10, signIn->height() * 9 / 10);
        return Luma(left) < 90 && Luma(right) > 200;
      },
      30s))
      << "the darkened left panel beside the light form";

  // A wrong password: the panel's own message, and the page stays.
  FocusWindow(id);
  keys_.Type("user@example.com");
  keys_.Press(XK_Return);
  keys_.Type("wrong-pass");
  keys_.Press(XK_Return);
  const bool refused = WaitLog("sign-in page: Incorrect email or password");
  (void)Shot::Take(id, "panel-sign-in-refused");
  ASSERT_TRUE(refused) << Slurp(log_);
  auto form = FormOf(BodyOf(panel_->lastTo("/api/v1/passport/auth/login")));
  EXPECT_EQ(form["email"], "user@example.com");
  EXPECT_EQ(form["password"], "wrong-pass");
  EXPECT_FALSE(LogHas("route /home")) << "a refused sign-in stays on the page";

  // The right one; the subscription's document waits, so the loading overlay shows.
  panel_->holdDownloads(true);
  keys_.Press(XK_a, /*shift=*/false, /*control=*/true);
  keys_.Type("secret-1");
  keys_.Press(XK_Return);
  ASSERT_TRUE(WaitLog("route /home\n")) << Slurp(log_);
  form = FormOf(BodyOf(panel_->lastTo("/api/v1/passport/auth/login")));
  EXPECT_EQ(form["password"], "secret-1");
  ASSERT_TRUE(WaitFor([&] { return Count("/s/sub-tok") > 0; }, 60s)) << Slurp(log_);
  EXPECT_EQ(HeaderOf(panel_->lastTo("/api/v1/user/getSubscribe"), "Authorization"), "tok-1");
  // The remote configuration's subscription User-Agent, with the version and platform.
  EXPECT_TRUE(HeaderOf(panel_->lastTo("/s/sub-tok"), "User-Agent").starts_with("zelk-e2e/"))
      << HeaderOf(panel_->lastTo("/s/sub-tok"), "User-Agent");
  std::optional<Shot> loading;
  // Drawn a frame after it was raised: look again until the page is dimmed.
  ASSERT_TRUE(WaitFor(
      [&] {
        loading = Shot::Take(id, "panel-home-loading");
        return loading && Luma(loading->at(loading->width() - 20, loading->height() - 20)) < 215;
      },
      30s))
      << "the loading overlay over the home shell";
  panel_->holdDownloads(false);

  // Stored and applied: the core's listener carries curl's request through ss-server.
  const std::string stored = zelk::app::profileDiskPath(data_ + "/profiles", 999999);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(stored); }, 60s)) << Slurp(log_);
  EXPECT_EQ(Slurp(stored).find("panel-e2e-password"), std::string::npos) << "stored encrypted";
  // The user connects: the round button in the middle of the page.
  std::optional<Shot> ready;
  std::optional<std::pair<int, int>> disk;
  ASSERT_TRUE(WaitFor(
      [&] {
        ready = Shot::Take(id, "panel-home");
        return ready && (disk = ready->CentreOf(ConnectStopped(), ready->width() / 4)).has_value();
      },
      60s))
      << "the connect button in its ready look\n"
      << Slurp(log_);
  {
    auto g = Geometry(id);
    keys_.Click(g[0] + disk->first, g[1] + disk->second);
  }
  // curl's request through the mixed port to a local server of its own; the answer it got.
  auto throughProxy = [&] {
    zelk::testing::ScriptedServer origin(
        {{.until = "\r\n\r\n",
          .write = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\nfrom the e2e"}});
    std::string answer = Shell("curl -sS --max-time 10 --noproxy '' -x http://127.0.0.1:" + std::to_string(mixedPort) +
                               " http://127.0.0.1:" + std::to_string(origin.Port()) + "/through-ss 2>&1");
    if (answer == "from the e2e" && origin.Received().find("GET /through-ss HTTP/1.1\r\n") == std::string::npos) {
      return std::string("the local server saw another request: ") + origin.Received();
    }
    return answer;
  };
  std::string body;
  ASSERT_TRUE(WaitFor([&] { return (body = throughProxy()) == "from the e2e"; }, 60s)) << body << "\n" << Slurp(log_);
  std::optional<Shot> home;
  ASSERT_TRUE(WaitFor([&] { return (home = Shot::Take(id, "panel-home-connected")).has_value(); }, 10s));
  // The home shell's sidebar: a dark column left of the light page, the icon at its top.
  {
    const int row = home->height() / 2;
    int left = 0;
    while (left < home->width() / 2 && Luma(home->at(left, row)) > 60) ++left;
    int right = left;
    while (right < home->width() / 2 && Luma(home->at(right, row)) < 60) ++right;
    EXPECT_GE(right - left, 30) << "the sidebar column";
    EXPECT_GT(Luma(home->at(right + 10, row)), 200) << "the page beside it";
    const Pixel rail = home->at((left + right) / 2, row);
    int ink = 0;
    for (int y = 40; y < 100; ++y)
      for (int x = left; x < right; ++x) {
        const Pixel p = home->at(x, y);
        ink += std::abs(p.r - rail.r) + std::abs(p.g - rail.g) + std::abs(p.b - rail.b) > 60;
      }
    EXPECT_GE(ink, 50) << "the application icon at the top of the sidebar";
  }
  // The overlay dimmed the pages (black at 30 %) around its light card.
  ASSERT_EQ(loading->width(), home->width());
  const int cx = loading->width() * 3 / 5, cy = loading->height() / 2;
  const Pixel dimmed = loading->at(loading->width() - 20, loading->height() - 20);
  const Pixel plain = home->at(home->width() - 20, home->height() - 20);
  EXPECT_NEAR(Luma(dimmed) / std::max(1.0, Luma(plain)), 0.7, 0.06) << "dimmed by black at 30 %";
  EXPECT_GT(Luma(loading->at(cx, cy)), Luma(dimmed) + 40) << "the card in the surface colour";

  // A restart comes back signed in: no sign-in page, the session renewed silently. The panel
  // now serves a document the core refuses: the loader says so, and the profile applied
  // before stays in force (the proxy runs at start with it).
  const size_t logins = Count("/api/v1/passport/auth/login");
  const size_t downloads = Count("/s/sub-tok");
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(WaitExit(20s), 0) << Slurp(log_);
  {
    std::lock_guard lock(panel_->mu);
    panel_->document = "proxies: not a list\n";
  }

  StartLauncher();
  ASSERT_TRUE(WaitLog("route /home\n")) << Slurp(log_);
  EXPECT_TRUE(WaitFor([&] { return Count("/api/v1/passport/auth/login") > logins; }, 60s)) << "the silent re-login";
  ASSERT_TRUE(WaitFor([&] { return Count("/s/sub-tok") > downloads; }, 60s)) << "the subscription fetched at start";
  EXPECT_TRUE(WaitLog("[订阅更新] 检查订阅状态失败")) << Slurp(log_);
  // The failure on the page, in the error colour.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto shot = Shot::Take(id, "panel-home-refused");
        if (!shot) return false;
        int red = 0;
        // Inside the account card, above the connect button and its own message.
        for (int y = 0; y < shot->height() / 2; ++y)
          for (int x = shot->width() / 4; x < shot->width(); ++x) {
            const Pixel p = shot->at(x, y);
            red += p.r > 140 && p.g < 90 && p.b < 90;
          }
        return red >= 20;
      },
      30s))
      << "the loader's failure shown on the home page";
  ASSERT_TRUE(WaitFor([&] { return (body = throughProxy()) == "from the e2e"; }, 60s)) << body << "\n" << Slurp(log_);
  (void)Shot::Take(id, "panel-home-refused-running");
  EXPECT_FALSE(LogHas("route /login")) << Slurp(log_);
  // Without the ss-server the same request fails: the path went through it.
  ss.reset();
  EXPECT_NE(throughProxy(), "from the e2e");

  // While the application is closed the panel forgets the session and the password changes
  // elsewhere: the next start opens the home shell from the stored token, the panel refuses
  // it, and the user is back on the sign-in page with the account gone.
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_EQ(WaitExit(20s), 0) << Slurp(log_);
  {
    std::lock_guard lock(panel_->mu);
    panel_->validToken = "revoked";
    panel_->password = "changed-elsewhere";
  }
  StartLauncher();
  ASSERT_TRUE(WaitLog("route /home\n")) << Slurp(log_);
  ASSERT_TRUE(WaitLog("route /login\n")) << Slurp(log_);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
  const std::string prefs = Slurp(data_ + "/shared_preferences.json");
  EXPECT_EQ(prefs.find("\"auth_token\""), std::string::npos) << "the token is gone";
  EXPECT_EQ(prefs.find("\"cached_subscribe_info\""), std::string::npos);
  EXPECT_EQ(prefs.find("tok-1"), std::string::npos) << "never stored in the clear";
}

TEST_F(LauncherPanel, APpanelPanelAsksForThePictureCaptchaAndServesTheSubscription) {
  ServePanel(TestPanel::Kind::ppanel);
  {
    std::lock_guard lock(panel_->mu);
    panel_->loginCaptcha = true;
    panel_->captchaPng = zelk::ui::Base64Decode(kCaptchaPng).value();
    panel_->ppanelRowUrl = true;
  }
  SeedSettings(zelk::testing::FreeLoopbackPort());
  ASSERT_FALSE(HasFatalFailure());
  StartLauncher();
  const std::string id = WindowId();
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  ASSERT_TRUE(WaitLog("route /login\n")) << Slurp(log_);
  std::optional<Shot> shot;
  ASSERT_TRUE(WaitFor(
      [&] {
        return (shot = Shot::Take(id, "panel-sign-in-captcha")) && shot->HasBlock({220, 30, 30}, 90, 30);
      },
      60s))
      << "the captcha's picture in its tile\n"
      << Slurp(log_);
  FocusWindow(id);
  keys_.Type("user@example.com");
  keys_.Press(XK_Return);
  keys_.Type("secret-1");
  keys_.Press(XK_Return);  // on to the captcha field
  keys_.Type("4821");
  keys_.Press(XK_Return);
  ASSERT_TRUE(WaitLog("route /home\n")) << Slurp(log_);
  const zelk::ui::Json sent = zelk::ui::Json::parse(BodyOf(panel_->lastTo("/v1/auth/login")), nullptr, false);
  EXPECT_EQ(sent.value("captcha_id", ""), "cap-1");
  EXPECT_EQ(sent.value("captcha", ""), "4821");
  EXPECT_EQ(sent.value("identifier", ""), "user@example.com");
  // The subscription from the ppanel list, with the token, downloaded with the remote
  // configuration's User-Agent, checked by the core and stored.
  ASSERT_TRUE(WaitFor([&] { return Count("/s/sub-tok") > 0; }, 60s)) << Slurp(log_);
  EXPECT_EQ(HeaderOf(panel_->lastTo("/v1/public/user/subscribe"), "Authorization"), "tok-1");
  EXPECT_TRUE(HeaderOf(panel_->lastTo("/s/sub-tok"), "User-Agent").starts_with("zelk-e2e/"))
      << HeaderOf(panel_->lastTo("/s/sub-tok"), "User-Agent");
  EXPECT_TRUE(WaitFor([&] { return fs::exists(zelk::app::profileDiskPath(data_ + "/profiles", 999999)); }, 60s))
      << "the subscription is stored\n"
      << Slurp(log_);
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

// The dashboard as a user drives it after signing in: the connect button with the desktop's
// proxy setting off turns it on and starts the proxy (gsettings reads the mixed port back).
// The outbound mode is direct from the stored settings (the dashboard has no control for it):
// nothing reaches the node. "Smart" makes the core follow the rules (the one for localhost goes
// through the node, everything else directly), "Global" sends everything through the node,
// each seen in the node's own log; the second press stops the proxy and clears the desktop's
// setting.
TEST_F(LauncherPanel, TheDashboardConnectsSwitchesTheModeAndStops) {
  if (!zelk::testing::HaveProgram(kSsServer)) GTEST_SKIP() << "ss-server (shadowsocks-libev) is not installed";
  const int ssPort = zelk::testing::FreeLoopbackPort();
  const std::string ssLog = home_ + "/ss-server.log";
  auto ss = std::make_unique<zelk::testing::PeerProcess>(
      std::vector<std::string>{"/bin/sh", "-c",
                               std::string("exec ") + kSsServer + " -v -s 127.0.0.1 -p " + std::to_string(ssPort) +
                                   " -k " + kSsPassword + " -m aes-128-gcm > " + ssLog + " 2>&1"});
  ASSERT_TRUE(ss->Started() && zelk::testing::WaitTcpListening(ssPort));
  ServePanel(TestPanel::Kind::v2board);
  // The node in a group of its own; the rules send localhost through it and the rest directly.
  const std::string node = "{name: node, type: ss, server: 127.0.0.1, port: " + std::to_string(ssPort) +
                           ", cipher: aes-128-gcm, password: " + kSsPassword + "}";
  const std::string document = "proxies: [" + node +
                               "]\nproxy-groups: [{name: Pick, type: select, proxies: [node]}]\n"
                               "rules: ['DOMAIN,localhost,Pick', 'MATCH,DIRECT']\n";
  {
    std::lock_guard lock(panel_->mu);
    panel_->document = document;
  }
  const int mixedPort = zelk::testing::FreeLoopbackPort();
  SeedSettings(mixedPort, /*autoRun=*/true, zelk::app::Mode::direct);
  ASSERT_FALSE(HasFatalFailure());
  auto gsetting = [](const std::string& key) {
    std::string value = Shell("gsettings get " + key + " 2>&1");
    while (!value.empty() && (value.back() == '\n' || value.back() == '\'')) value.pop_back();
    if (!value.empty() && value.front() == '\'') value.erase(0, 1);
    return value;
  };
  ASSERT_EQ(gsetting("org.gnome.system.proxy mode"), "none");

  StartLauncher();
  const std::string id = WindowId();
  ASSERT_FALSE(id.empty()) << Slurp(log_);
  ASSERT_TRUE(WaitLog("route /login\n")) << Slurp(log_);
  std::optional<Shot> shot;
  // The form is drawn (the dark panel beside it) and the core link is up before the user types.
  ASSERT_TRUE(WaitLog("init result: true")) << Slurp(log_);
  ASSERT_TRUE(WaitFor(
      [&] {
        return (shot = Shot::Take(id, "panel-dashboard-sign-in")) &&
               Luma(shot->at(shot->width() / 5, shot->height() / 2)) < 90 &&
               Luma(shot->at(shot->width() * 9 / 10, shot->height() * 9 / 10)) > 200;
      },
      30s));
  FocusWindow(id);
  keys_.Type("user@example.com");
  keys_.Press(XK_Return);
  keys_.Type("secret-1");
  keys_.Press(XK_Return);
  ASSERT_TRUE(WaitLog("route /home\n")) << Slurp(log_);

  // The subscription applied, the button in its ready look: the user presses it.
  std::optional<std::pair<int, int>> disk;
  ASSERT_TRUE(WaitFor(
      [&] {
        shot = Shot::Take(id, "panel-dashboard");
        return shot && (disk = shot->CentreOf(ConnectStopped(), shot->width() / 4)).has_value();
      },
      90s))
      << "the connect button in its ready look\n"
      << Slurp(log_);
  const auto g = Geometry(id);
  keys_.Click(g[0] + disk->first, g[1] + disk->second);
  // The desktop's proxy points at the mixed port.
  ASSERT_TRUE(WaitFor([&] { return gsetting("org.gnome.system.proxy mode") == "manual"; }, 60s)) << Slurp(log_);
  EXPECT_EQ(gsetting("org.gnome.system.proxy.http host"), "127.0.0.1");
  EXPECT_EQ(gsetting("org.gnome.system.proxy.http port"), std::to_string(mixedPort));

  // A request through the mixed port to a local server under the host name given; true when its
  // answer came, with whether the node was asked to reach that server.
  auto request = [&](const std::string& host, bool* viaNode) {
    zelk::testing::ScriptedServer origin(
        {{.until = "\r\n\r\n", .write = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}});
    const std::string port = ":" + std::to_string(origin.Port());
    const std::string answer =
        Shell("curl -sS --max-time 10 --noproxy '' -x http://127.0.0.1:" + std::to_string(mixedPort) + " http://" +
              host + port + "/ 2>&1");
    // The node names the server by the host name or by the address the core resolved it to.
    const std::string seen = Slurp(ssLog);
    *viaNode = false;
    for (auto at = seen.find(port); at != std::string::npos && !*viaNode; at = seen.find(port, at + 1)) {
      const size_t end = at + port.size();
      *viaNode = end == seen.size() || !std::isdigit(static_cast<unsigned char>(seen[end]));
    }
    return answer == "ok";
  };
  // Both hosts answered, and each took the way expected (through the node or not).
  auto follows = [&](bool localhostViaNode, bool addressViaNode) {
    bool viaNode = false;
    if (!request("localhost", &viaNode) || viaNode != localhostViaNode) return false;
    return request("127.0.0.1", &viaNode) && viaNode == addressViaNode;
  };
  ASSERT_TRUE(WaitFor([&] { return follows(false, false); }, 60s)) << "the direct mode passes the rules by\n"
                                                                   << Slurp(ssLog) << Slurp(log_);
  // The profile went to the core before the listeners opened; nothing applies it again under
  // the connections from here on (a reload would fail the requests it catches).
  const size_t served = Slurp(log_).size();
  auto appliedSince = [&](size_t from) {
    const std::string text = Slurp(log_).substr(from);
    int n = 0;
    for (size_t at = text.find("setup ===>"); at != std::string::npos; at = text.find("setup ===>", at + 1)) ++n;
    return n;
  };

  // The mode switch at the bottom of the floating card (16 from the content's sides, its
  // padding 14 inside, the strip's middle 53 above the window's bottom edge): "Smart" on its
  // left half, "Global" on its right.
  ASSERT_TRUE((shot = Shot::Take(id, "panel-dashboard-running")).has_value());
  int contentLeft = 0;
  const int row = shot->height() / 2;
  while (contentLeft < shot->width() / 2 && Luma(shot->at(contentLeft, row)) > 60) ++contentLeft;
  while (contentLeft < shot->width() / 2 && Luma(shot->at(contentLeft, row)) < 60) ++contentLeft;
  const int inner = contentLeft + 30, innerWidth = shot->width() - 30 - inner;
  const int stripY = g[1] + shot->height() - 53;
  keys_.Click(g[0] + inner + innerWidth / 4, stripY);
  ASSERT_TRUE(WaitFor([&] { return follows(true, false); }, 60s)) << "the rule mode follows the rules\n"
                                                                  << Slurp(ssLog) << Slurp(log_);
  (void)Shot::Take(id, "panel-dashboard-rule");
  keys_.Click(g[0] + inner + innerWidth * 3 / 4, stripY);
  ASSERT_TRUE(WaitFor([&] { return follows(true, true); }, 60s)) << "the global mode goes through the node\n"
                                                                 << Slurp(ssLog) << Slurp(log_);
  (void)Shot::Take(id, "panel-dashboard-global");
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto config = zelk::app::Preferences(data_ + "/shared_preferences.json").getConfigMap();
        return config &&
               config->value(zelk::ui::Json::json_pointer("/patchVortaConfig/mode"), std::string()) == "global";
      },
      10s))
      << "the mode is kept";

  EXPECT_EQ(appliedSince(served), 0) << Slurp(log_);

  // The second press stops the proxy and clears the desktop's setting.
  keys_.Click(g[0] + disk->first, g[1] + disk->second);
  ASSERT_TRUE(WaitFor([&] { return gsetting("org.gnome.system.proxy mode") == "none"; }, 60s)) << Slurp(log_);
  bool viaNode = false;
  EXPECT_TRUE(WaitFor([&] { return !request("127.0.0.1", &viaNode); }, 30s)) << "nothing listens on the mixed port";
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(WaitExit(20s), 0) << Slurp(log_);
}

}  // namespace
