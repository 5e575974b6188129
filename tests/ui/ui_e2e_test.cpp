// The UI library without a display, as the launcher will run it: settings and preferences in
// a temporary home, the remote configuration from local object-storage and DNS-over-HTTPS
// servers (and through the embedded fallback proxy in the real core), profiles imported and
// downloaded through the real import path and checked by the core, the real profile applied
// through the typed controller, and curl through the core's mixed port while the
// controller's selection, mode, port and authentication changes reach the core.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/configcrypt/config_keys.h"
#include "app/configcrypt/config_writer.h"
#include "app/core/controller/core_controller.h"
#include "app/core/native_bridge/native_bridge.h"
#include "app/http/request.h"
#include "app/http/test_server.h"
#include "app/panel/embedded_proxy_service.h"
#include "app/panel/panel_api.h"
#include "app/prefs/secure_preferences.h"
#include "app/profile/core_reads_testing.h"
#include "app/profile/profile_files.h"
#include "app/profile/profile_paths.h"
#include "app/realprofile/real_profile.h"
#include "app/remoteconfig/codec.h"
#include "app/remoteconfig/config_service.h"
#include "app/state/failed_preferences.h"
#include "app/state/user_agent.h"
#include "kernel/common/testing/loopback_port.h"
#include "kernel/common/testing/tree_paths.h"
#include "tests/core/core_session.h"
#include "tests/ui/real_core.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::TestHttpServer;
using ui::testing::RunSync;
using ui::testing::Wait;

template <class T>
T Done(ui::Task<T> task, ui::Duration limit = 30s) {
  auto value = RunSync(std::move(task), limit);
  EXPECT_TRUE(value.has_value()) << "the task did not finish";
  return std::move(*value);
}

std::string RequestPath(const std::string& head) { return head.substr(4, head.find(' ', 4) - 4); }

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const EnvelopeKey kOssKey = *EnvelopeKey::FromTexts("0123456789abcdef", "fedcba9876543210");
constexpr const char* kUser = "user-1";

const std::string kProfile = R"(mixed-port: 1
external-controller: 127.0.0.1:9
proxies:
  - {name: dead, type: reject}
proxy-groups:
  - {name: Pick, type: select, proxies: [DIRECT, dead]}
rules:
  - MATCH,Pick
)";

// A v2board panel answering its common configuration.
std::optional<std::string> PanelHost(const std::string& head) {
  if (RequestPath(head) == "/api/v1/guest/comm/config")
    return TestHttpServer::Reply(200, R"({"data":{"app_url":"x"}})");
  return TestHttpServer::Reply(404, "");
}

std::string RemoteDoc(const std::string& name, const std::string& host, ui::Json proxies = nullptr) {
  return ui::Json{
      {"name", name}, {"hosts", {host}}, {"type", "v2board"}, {"SubscribeUa", "sub-" + name}, {"proxies", proxies}}
      .dump();
}

// The resolver's JSON answer carrying a TXT record.
std::string TxtRecord(const std::string& payload) {
  return ui::Json{{"Status", 0}, {"Answer", {{{"name", "cfg.test."}, {"type", 16}, {"data", "\"" + payload + "\""}}}}}
      .dump();
}

// The core's configuration check as the profile import's validator.
ConfigValidator CoreValidator(CoreController& controller) {
  return [&controller](std::string bytes) -> ui::Task<std::string> {
    auto answer = co_await controller.validateConfigBytes(std::move(bytes));
    co_return answer ? *answer : answer.error().Message();
  };
}

// A user-bound subscription envelope, as the panel delivers it.
std::string SubscriptionEnvelope(const std::string& user, const std::string& yaml) {
  const ConfigCryptKeys& keys = **configCryptKeys();
  return "SN2.4102444800." + ui::Base64Encode(*ui::AesGcmSeal(keys.EnvelopeKey(user), yaml));
}

class UiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZELKCLOUD_CONFIG_KEYS", ::zelk::testing::SourcePath("core/configcrypt/config-keys.json").c_str(), 1);
    if (!NativeBridge::instance().Initialized()) RunSync(NativeBridge::instance().initApp());
    home_ = ::testing::TempDir() + "/ui_e2e_" + std::to_string(::getpid());
    fs::remove_all(home_);
    fs::create_directories(home_ + "/profiles");
    assets_ = home_ + "-assets";
    fs::create_directories(assets_ + "/data");
    for (const char* name : CoreController::kGeoDatabases) std::ofstream(assets_ + "/data/" + name) << "geo " << name;
  }
  void TearDown() override {
    fs::remove_all(home_);
    fs::remove_all(assets_);
  }
  std::string PrefsPath() const { return home_ + "/shared_preferences.json"; }

  std::string home_, assets_;
};

TEST_F(UiEndToEnd, SettingsRemoteConfigurationProfilesAndTheCoreTogether) {
  if (!zelk::testing::HaveCurl()) GTEST_SKIP() << "curl is not installed";

  // --- Settings and preferences in the temporary home; the secret only in the enc1 form.
  Config settings;
  settings.patchVortaConfig.mixedPort = zelk::testing::FreeLoopbackPort();
  settings.patchVortaConfig.tun = settings.patchVortaConfig.tun.getRealTun(RouteMode::config);
  // No resolver of the core's own: its policy would need real geo databases.
  settings.patchVortaConfig.dns.enable = false;
  settings.patchVortaConfig.dns.nameserverPolicy.clear();
  settings.patchVortaConfig.dns.fallbackFilter.geoip = false;
  PrefsCipher cipher(configEncryptionKey());
  {
    Preferences prefs(PrefsPath());
    SecurePreferences secure(prefs, cipher);
    ASSERT_EQ(Wait(prefs.saveConfig(settings)), true);
    const std::string user = ui::Json{{"uuid", kUser}}.dump();
    ASSERT_EQ(Wait(secure.setString("cached_user_info", user)), true);
  }
  const std::string prefsFile = Slurp(PrefsPath());
  EXPECT_EQ(prefsFile.find(kUser), std::string::npos);
  EXPECT_NE(prefsFile.find("\"zelkapp.cached_user_info\":\"enc1:"), std::string::npos);
  Preferences prefs(PrefsPath());  // the next start reads them back
  SecurePreferences secure(prefs, cipher);
  auto stored = prefs.getConfigMap();
  ASSERT_TRUE(stored);
  auto loaded = Config::realFromJson(&*stored);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, settings);
  const std::string cachedUser = ui::Json{{"uuid", kUser}}.dump();
  EXPECT_EQ(Done(secure.getString("cached_user_info")), cachedUser);

  // --- The core process behind the typed controller.
  CoreEventManager events;
  CoreController controller(CoreService::Create(testing::RealCoreOptions(events, "e2e")), {home_, assets_});
  auto started = Wait(controller.start(), 20s);
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error().Message() : "no result");
  auto init = Done(controller.init(1));
  ASSERT_TRUE(init && *init) << (init ? "false" : init.error().Text());
  EXPECT_TRUE(fs::exists(home_ + "/GEOSITE.dat"));  // the geo databases copied before the first start

  // --- The remote configuration from every kind of source; the best-ranked one wins.
  TestHttpServer panelHost(PanelHost);
  const std::string hostEntry = "http://127.0.0.1:" + std::to_string(panelHost.port());
  const std::string subscriptionYaml = kProfile + "# downloaded\n";
  TestHttpServer storage([&](const std::string& head) -> std::optional<std::string> {
    std::string p = RequestPath(head);
    if (p.starts_with("/env?"))
      return TestHttpServer::Reply(200, EncodeOssEnvelope(RemoteDoc("env", hostEntry), kOssKey));
    if (p.starts_with("/b64?")) return TestHttpServer::Reply(200, ui::Base64Encode(RemoteDoc("b64", hostEntry)));
    if (p.starts_with("/json?")) return TestHttpServer::Reply(200, RemoteDoc("json", hostEntry));
    if (p.starts_with("/down?")) return TestHttpServer::Reply(503, "busy");
    if (p.starts_with("/big?")) return TestHttpServer::Reply(200, std::string(ServiceHttp::kMaxBodyBytes + 1, ' '));
    if (p == "/sub/mine")
      return TestHttpServer::Reply(200, SubscriptionEnvelope(kUser, subscriptionYaml),
                                   "subscription-userinfo: upload=1; download=2; total=3; expire=4\r\n");
    if (p == "/sub/other") return TestHttpServer::Reply(200, SubscriptionEnvelope("user-2", subscriptionYaml));
    return TestHttpServer::Reply(404, "");
  });
  TestHttpServer doh([](const std::string& head) -> std::optional<std::string> {
    if (RequestPath(head) != "/resolve?name=cfg.test&type=TXT") return TestHttpServer::Reply(400, "");
    return TestHttpServer::Reply(200, TxtRecord(ui::Base64Encode(RemoteDoc("txt", "127.0.0.1:1"))));
  });
  const std::vector<std::string> resolvers = {doh.url("/resolve"), doh.url("/resolve"), doh.url("/resolve")};
  {
    // Each source on its own: every form reads, the failures are named.
    ServiceHttp http({[] { return std::string("browser/e2e"); }, {}, {}});
    RemoteSourceReader reader(http, kOssKey, resolvers);
    const std::vector<std::pair<std::string, std::string>> forms = {{storage.url("/env"), "env"},
                                                                    {storage.url("/b64"), "b64"},
                                                                    {storage.url("/json"), "json"},
                                                                    {"cfg.test", "txt"}};
    for (const auto& [source, name] : forms) {
      auto r = Done(reader.fetchFromUrl(source));
      ASSERT_TRUE(r.config) << source << ": " << r.error;
      EXPECT_EQ(r.config->document.value("name", ""), name);
    }
    EXPECT_EQ(Done(reader.fetchFromUrl(storage.url("/down"))).error, "HTTP 503");
    EXPECT_EQ(Done(reader.fetchFromUrl(storage.url("/big"))).error, "Config data too large, may cause memory overflow");
  }
  Request request({[] { return std::string("browser/e2e"); }, [] { return std::string("ua/e2e"); }, {}});
  std::unique_ptr<ConfigService> service;
  PanelApi panel(secure, {[&]() -> const std::optional<RemoteConfig>& { return service->current(); }, ""});
  EmbeddedProxyService::Options proxyOptions;
  proxyOptions.homeDir = home_;
  proxyOptions.port = zelk::testing::FreeLoopbackPort();
  proxyOptions.attached = [] { return false; };
  EmbeddedProxyService embedded(controller, proxyOptions);
  ConfigServiceOptions so;
  so.sources = {storage.url("/env"),  storage.url("/b64"), storage.url("/json"),
                storage.url("/down"), storage.url("/big"), "cfg.test"};
  so.envelope = kOssKey;
  so.dohResolvers = resolvers;
  so.browserUserAgent = [] { return std::string("browser/e2e"); };
  service = std::make_unique<ConfigService>(so, prefs, secure, panel, embedded);
  ASSERT_TRUE(Done(service->checkAvailability(true)));
  ASSERT_TRUE(ui::testing::RunLoopUntil(
      [&] { return service->current() && service->current()->document.value("name", "") == "env"; }));
  EXPECT_EQ(panel.apiBaseUrl(), hostEntry + "/api/v1");
  EXPECT_EQ(Done(secure.getString("api_base_url")), hostEntry + "/api/v1");
  EXPECT_EQ(Slurp(PrefsPath()).find(hostEntry), std::string::npos);  // kept encrypted

  // --- A configuration whose host only answers through the embedded proxies: the core runs
  // them, and the probe goes through them.
  {
    // An HTTP proxy that knows the panel's name, tunnelled or not.
    TestHttpServer upstream([](const std::string& head) -> std::optional<std::string> {
      if (head.starts_with("CONNECT panel.invalid:80 "))
        return std::string("HTTP/1.1 200 Connection established\r\n\r\n");
      // The core's delay test asks with HEAD; a panel far away takes its time to answer (a
      // delay below a millisecond counts as none).
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (head.starts_with("HEAD /api/v1/guest/comm/config ") &&
          head.find("Host: panel.invalid") != std::string::npos) {
        return std::string("HTTP/1.1 200 X\r\nContent-Length: 0\r\n\r\n");
      }
      if (head.starts_with("GET http://panel.invalid/api/v1/guest/comm/config ") ||
          (head.starts_with("GET /api/v1/guest/comm/config ") &&
           head.find("Host: panel.invalid") != std::string::npos)) {
        return TestHttpServer::Reply(200, R"({"data":{}})");
      }
      return TestHttpServer::Reply(502, "");
    });
    ui::Json proxies =
        ui::Json::array({{{"name", "up"}, {"type", "http"}, {"server", "127.0.0.1"}, {"port", upstream.port()}}});
    TestHttpServer fallbackStorage([&](const std::string&) {
      return std::optional<std::string>(
          TestHttpServer::Reply(200, RemoteDoc("fallback", "http://panel.invalid", proxies)));
    });
    ConfigServiceOptions fo;
    fo.sources = {fallbackStorage.url("/cfg")};
    fo.browserUserAgent = so.browserUserAgent;
    PanelApi fallbackPanel(secure, {});
    ConfigService fallback(fo, prefs, secure, fallbackPanel, embedded);
    ASSERT_TRUE(Done(fallback.checkAvailability(true), 60s)) << fallback.lastHostError().value_or("");
    EXPECT_TRUE(embedded.enabled());
    EXPECT_EQ(fallbackPanel.apiBaseUrl(), "http://panel.invalid/api/v1");
    EXPECT_EQ(embedded.findProxy("http://x.test/"), "PROXY localhost:" + std::to_string(proxyOptions.port));
    fallback.resetApiUrl();  // switches the embedded proxy off
    EXPECT_FALSE(embedded.enabled());
  }

  // --- Profiles through the real import path: the core checks every document first.
  Request subscriptions({[] { return std::string("browser/e2e"); }, [] { return std::string("ua/e2e"); },
                         [&] { return resolveSubscriptionUserAgent("1.0.0", service->current()->subscribeUa, ""); }});
  ProfileFiles files(ProfileDocumentEnv::ForApp(home_ + "/profiles", subscriptions, *service, secure));
  const ConfigValidator core = CoreValidator(controller);
  Profile local;
  local.id = 4242;
  local.label = "Local";
  auto imported = Done(files.saveFile(local, kProfile, core));
  ASSERT_TRUE(imported) << imported.error().Text();
  const std::string localDoc = profileDiskPath(home_ + "/profiles", local.id);
  EXPECT_EQ(testing::CoreReads(localDoc), kProfile);
  EXPECT_EQ(Slurp(localDoc).find("proxies:"), std::string::npos);  // at rest, never plain
  // A document the core refuses: its own words, and the working one stays.
  const std::string damaged = "mixed-port: 7890\nmode: rule\nrules: [unclosed\n";
  const std::string coreSays = Done(core(damaged));
  ASSERT_FALSE(coreSays.empty()) << "the core accepted a broken document";
  auto refused = Done(files.saveFile(local, damaged, core));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), coreSays);
  EXPECT_EQ(testing::CoreReads(localDoc), kProfile);

  // A subscription for the signed-in user, decoded with the cached user's id.
  Profile sub;
  sub.id = 4343;
  sub.url = storage.url("/sub/mine");
  auto downloaded = Done(files.update(sub, core));
  ASSERT_TRUE(downloaded) << downloaded.error().Text();
  EXPECT_EQ(downloaded->label, "4343");
  EXPECT_EQ(downloaded->subscriptionInfo, (SubscriptionInfo{1, 2, 3, 4}));
  EXPECT_EQ(testing::CoreReads(profileDiskPath(home_ + "/profiles", sub.id)), subscriptionYaml);
  bool sawAgent = false;
  for (const auto& head : storage.heads())
    sawAgent |= head.starts_with("GET /sub/mine ") && head.find("User-Agent: sub-env/v1.0.0") != std::string::npos;
  EXPECT_TRUE(sawAgent) << "the download carries the remote configuration's subscription User-Agent";
  sub.url = storage.url("/sub/other");  // another user's envelope never opens
  auto foreign = Done(files.update(sub, core));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(), "subscription decrypt failed");

  // --- The real profile: the core reads the profile, the settings go in, the core applies it.
  auto raw = Done(controller.getConfig(local.id));
  ASSERT_TRUE(raw) << raw.error().Text();
  EXPECT_EQ((*raw)["rules"], ui::Json::array({"MATCH,Pick"}));
  MakeRealProfileState state;
  state.profilesPath = home_ + "/profiles";
  state.profileId = local.id;
  state.rawConfig = *raw;
  state.realPatchConfig = loaded->patchVortaConfig;
  auto built = Wait(makeRealProfileTask(state));
  ASSERT_TRUE(built && *built) << (built && !*built ? (*built).error().Text() : "");
  ASSERT_TRUE(Wait(writeEncryptedConfigFile(home_ + "/config.yaml", (*built)->yaml)).value());
  auto setup = Done(controller.setupConfig({{{"Pick", "DIRECT"}}, ""}));
  ASSERT_TRUE(setup && setup->empty()) << (setup ? *setup : setup.error().Text());
  auto listening = Done(controller.startListener());
  ASSERT_TRUE(listening && *listening);
  zelk::testing::OriginServer origin("through-the-core");
  const int mixedPort = static_cast<int>(settings.patchVortaConfig.mixedPort);
  EXPECT_EQ(zelk::testing::CurlThroughProxy(origin.URL(), mixedPort).body, "through-the-core");

  // Selection: the dead member fails the fetch.
  auto changed = Done(controller.changeProxy({"Pick", "dead"}));
  ASSERT_TRUE(changed && changed->empty()) << (changed ? *changed : changed.error().Text());
  auto groups = Done(controller.getProxiesGroups("", {}, {}, ProxiesSortType::none));
  ASSERT_TRUE(groups);
  const Group* pick = getGroup(*groups, "Pick");
  ASSERT_TRUE(pick && pick->now);
  EXPECT_EQ(*pick->now, "dead");
  EXPECT_NE(zelk::testing::CurlThroughProxy(origin.URL(), mixedPort).body, "through-the-core");

  // Mode direct on a new port passes the dead selection by; mode rule brings it back.
  UpdateParams update;
  update.mode = Mode::direct;
  update.mixedPort = zelk::testing::FreeLoopbackPort();
  update.tun = state.realPatchConfig.tun;
  auto updated = Done(controller.updateConfig(update));
  ASSERT_TRUE(updated && updated->empty()) << (updated ? *updated : updated.error().Text());
  const int newPort = static_cast<int>(update.mixedPort);
  EXPECT_EQ(zelk::testing::CurlThroughProxy(origin.URL(), newPort).body, "through-the-core");
  update.mode = Mode::rule;
  ASSERT_TRUE(Done(controller.updateConfig(update)));
  EXPECT_NE(zelk::testing::CurlThroughProxy(origin.URL(), newPort).body, "through-the-core");

  // Authentication whose credentials hold "@" and ":": curl without them is refused, the UI's
  // client with them passes.
  update.mode = Mode::direct;
  update.authentication = {"us@er:p@ss:w"};
  ASSERT_TRUE(Done(controller.updateConfig(update)));
  EXPECT_NE(zelk::testing::CurlThroughProxy(origin.URL(), newPort).body, "through-the-core");
  HttpRequest viaCore;
  viaCore.url = origin.URL();
  viaCore.proxy = "PROXY us@er:p@ss:w@127.0.0.1:" + std::to_string(newPort);
  viaCore.timeLimit = 10s;
  auto authed = Wait(request.general().send(viaCore));
  ASSERT_TRUE(authed && *authed) << (authed && !*authed ? (*authed).error().Text() : "");
  EXPECT_EQ((*authed)->body, "through-the-core");

  service.reset();
  Wait(controller.close(), 20s);
}

// A preferences file that is not JSON is never replaced: writes are refused, the file stays
// byte for byte, and the user is asked in the catalogue's words before it is cleared.
TEST_F(UiEndToEnd, ADamagedPreferencesFileIsKeptAndReported) {
  class Asking : public Presenter {
   public:
    bool hasContext() const override { return true; }
    bool notify(const std::string&) override { return true; }
    ui::Future<std::optional<bool>> showDialog(Dialog d, bool) override {
      shown.push_back(d.message);
      return ui::MakeReadyFuture(std::optional<bool>(false));
    }
    std::vector<std::string> shown;
  };
  const std::string damaged = R"({"zelkapp.config": "{\"overrideDns\": tr)";
  std::ofstream(PrefsPath()) << damaged;
  Preferences prefs(PrefsPath());
  EXPECT_FALSE(prefs.isInit());
  EXPECT_EQ(Wait(prefs.saveConfig(Config{})), false);
  auto presenter = std::make_shared<Asking>();
  globalState().SetPresenter(presenter);
  auto exit = Done(handleFailedPreference(prefs, globalState()));
  globalState().SetPresenter(nullptr);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ(presenter->shown, std::vector<std::string>{"The cache is corrupt. Do you want to clear it?"});
  EXPECT_EQ(Slurp(PrefsPath()), damaged);
}

}  // namespace
}  // namespace zelk::app
