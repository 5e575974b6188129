/*
 * Runs the account panel end to end against a local test panel: start-up, sign-in, loading the
 * subscription, losing the session, the network's return and the currency symbol. The fixture
 * wires a PanelAccount and a SubscriptionLoader to links that record into plain members, so a
 * published refresh signal drives the loader and the tests read the outcome from `stored_`,
 * `applied_`, `loading_` and `failure_`. Background work is awaited by running the loop until a
 * condition holds, and panel settings are changed under its mutex. The later tests check signal
 * ticks, plan status and captcha parsing on fixed inputs, then a captcha sign-in on the ppanel
 * kind.
 */
#include "app/panel/panel_account.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/common/crypto/crypto.h"
#include "app/l10n/l10n.h"
#include "app/panel/account_entry.h"
#include "app/panel/panel_action.h"
#include "app/panel/panel_fixture.h"
#include "app/panel/shop_money.h"
#include "app/panel/subscription_loader.h"

namespace zelk::app {
namespace {

using testing::BodyOf;
using testing::HeaderOf;
using testing::PanelClientTest;
using testing::TestPanel;
using ui::Json;
using ui::testing::RunSync;

// The account as the application holds it: start-up resolution, sign-in, the account data,
// and the home page's loader over the subscription sync (the download a real HTTP request,
// the core's check standing in as "has proxies", the store a list).
class PanelAccountTest : public PanelClientTest {
 protected:
  // The base set-up comes first because Restart builds the account from the client, configuration
  // and preferences it provides.
  void SetUp() override {
    PanelClientTest::SetUp();
    Restart();
  }
  // The loader was built over the account, and the account holds references to the fixture's
  // client and stores. They therefore go in that order, before the base class tears down.
  void TearDown() override {
    loader_.reset();
    account_.reset();
    PanelClientTest::TearDown();
  }
  // A new process: a fresh client and account over the same stored preferences.
  void Restart() {
    // The in-memory token is cleared because the client object itself is reused; only a token read
    // back from the preferences can then sign the new account in. `stored_`, `loading_` and
    // `applied_` are left alone, so counts run on across a restart.
    loader_.reset();
    account_.reset();
    api_->setToken(std::nullopt);
    account_ = std::make_unique<PanelAccount>(*api_, *config_, *secure_, *prefs_);
    PanelAccountLinks links;
    // The captured `this` lives in the closure and not in the coroutine frame, so the links must
    // outlive each task started from them. The answer is taken before clearing, as it tells
    // whether there was a profile to delete.
    links.deleteSubscriptionProfile = [this]() -> ui::Task<ui::Result<bool>> {
      const bool had = !stored_.empty();
      stored_.clear();
      co_return had;
    };
    links.showLogin = [this] { ++logins_shown_; };
    // Three outcomes: a transport error is passed on unchanged, a status other than 200 or a body
    // without "proxies:" fails with a fixed text that a test looks for, and otherwise the profile
    // comes back as it was given. The body is only checked, not kept.
    links.sync.download = [this](Profile p) -> ui::Task<ui::Result<Profile>> {
      HttpRequest r;
      r.url = p.url;
      auto reply = co_await http_.send(std::move(r));
      if (!reply) co_return ui::Fail(std::move(reply.error()));
      if (reply->statusCode != 200 || reply->body.find("proxies:") == std::string::npos) {
        co_return ui::Fail(ui::Error::Format("the core refused the document"));
      }
      co_return p;
    };
    // The whole list is replaced, so at most one profile is ever stored, and `applied_` counts the
    // applications. A refused download that leaves the count unchanged shows that this step was
    // not reached.
    links.sync.persistAndApply = [this](Profile p) -> ui::Task<ui::Result<void>> {
      stored_ = {p};
      ++applied_;
      co_return ui::Result<void>{};
    };
    links.sync.storedSubscriptionProfile = [this]() -> std::optional<Profile> {
      if (stored_.empty()) return std::nullopt;
      return stored_.front();
    };
    account_->setLinks(std::move(links));
    SubscriptionLoaderLinks loaderLinks;
    // Each change is appended, so the front tells how the first load began and the back is the
    // current state of the overlay.
    loaderLinks.setLoading = [this](bool on) { loading_.push_back(on); };
    loaderLinks.hasProfileWithUrl = [this] { return !stored_.empty(); };
    loaderLinks.groupsEmpty = [this] { return stored_.empty(); };
    loaderLinks.showFailure = [this](std::optional<std::string> m) { failure_ = std::move(m); };
    loader_ = std::make_unique<SubscriptionLoader>(*account_, std::move(loaderLinks));
  }
  // Flattens the two layers of the answer into one text: no value from RunSync means the time ran
  // out, an error gives its message, and success gives "<ok>". A failed comparison then prints the
  // reason.
  std::string SignIn(std::string email, std::string password) {
    auto r = RunSync(account_->signIn(LoginInput{std::move(email), std::move(password), "", "", ""}),
                     std::chrono::seconds(60));
    if (!r) return "<time-out>";
    return *r ? "<ok>" : r->error().Message();
  }
  // Needs at least one recorded loading change, the last of them off, and no check in progress.
  // Changes from an earlier load also satisfy it, so a test that waits for a further load clears
  // `loading_` first.
  bool WaitLoaded() {
    return ui::testing::RunLoopUntil([&] { return !loader_->checking() && !loading_.empty() && !loading_.back(); },
                                     std::chrono::seconds(60));
  }

  HttpClient http_;
  std::unique_ptr<PanelAccount> account_;
  std::unique_ptr<SubscriptionLoader> loader_;
  std::vector<Profile> stored_;
  std::vector<bool> loading_;
  std::optional<std::string> failure_;
  int applied_ = 0, logins_shown_ = 0;
};

TEST_P(PanelAccountTest, SignInLoadsTheSubscriptionAndARestartComesBackSignedIn) {
  // A wait that times out has no value, and the fallback is chosen to fail the check: true where
  // false is expected here, false where true is expected after the restart.
  EXPECT_FALSE(ui::testing::Wait(account_->resolveStartOnce()).value_or(true));
  EXPECT_EQ(SignIn("user@example.com", "wrong-pass"), "Incorrect email or password");
  EXPECT_FALSE(account_->signedIn());
  EXPECT_EQ(account_->data().signal().tick, 0) << "a refused sign-in publishes nothing";

  // The spaces around the address are deliberate: the sign-in must succeed with them, the user
  // info shows the address without them, and the stored credential must still have them.
  ASSERT_EQ(SignIn(" user@example.com ", "secret-1"), "<ok>");
  EXPECT_TRUE(account_->signedIn());
  // Tick 1 means the login was the first publication: neither the start without a token nor the
  // refused sign-in used up a tick.
  EXPECT_EQ(account_->data().signal(), (PanelRefreshSignal{PanelRefreshKind::login, 1}));
  // The login signal started the loader: the overlay while nothing was there, then the profile.
  ASSERT_TRUE(WaitLoaded());
  EXPECT_EQ(loading_.front(), true);
  EXPECT_EQ(applied_, 1) << failure_.value_or("");
  ASSERT_TRUE(account_->data().subscribeInfo());
  EXPECT_EQ(account_->data().subscribeInfo()->plan.name, "Pro");
  EXPECT_TRUE(account_->data().status() && account_->data().status()->valid);
  ASSERT_TRUE(
      ui::testing::RunLoopUntil([&] { return account_->data().userInfo().has_value(); }, std::chrono::seconds(30)));
  EXPECT_EQ(account_->data().userInfo()->email, "user@example.com");
  // The credentials as typed, the token and the account data: encrypted at rest.
  const std::string file = [&] {
    // Reads the raw preferences file past the cipher, so any of the listed values stored in plain
    // text would be found.
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  for (const char* secret : {"secret-1", "tok-1", "user@example.com", "Pro"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  EXPECT_EQ(RunSync(secure_->getString("email")).value().value_or(""), " user@example.com ");

  // The next start: signed in from the stored token, the cached account back before any reply.
  Restart();
  {
    std::lock_guard lock(panel_->mu);
    // With the subscription request failing, the plan seen after the restart can only have come
    // from the cache.
    panel_->subscribeStatus = 500;
  }
  EXPECT_TRUE(ui::testing::Wait(account_->resolveStartOnce()).value_or(false));
  ASSERT_TRUE(account_->data().subscribeInfo());
  EXPECT_EQ(account_->data().subscribeInfo()->plan.name, "Pro");
  EXPECT_EQ(account_->data().userInfo()->email, "user@example.com");
  // The warm-up publishes the startup signal and re-signs in with the stored credentials.
  const size_t logins = panel_->count(Ppanel() ? "/v1/auth/login" : "/passport/auth/login");
  EXPECT_TRUE(ui::testing::RunLoopUntil(
      [&] { return panel_->count(Ppanel() ? "/v1/auth/login" : "/passport/auth/login") > logins; },
      std::chrono::seconds(30)));
  EXPECT_EQ(account_->data().signal().kind, PanelRefreshKind::startup);
}

TEST_P(PanelAccountTest, ALostSessionReturnsToSignInAndClearsTheAccount) {
  ASSERT_EQ(SignIn("user@example.com", "secret-1"), "<ok>");
  ASSERT_TRUE(WaitLoaded());
  ASSERT_EQ(applied_, 1) << failure_.value_or("");
  {
    std::lock_guard lock(panel_->mu);
    // The client still sends the token it was given at sign-in, so its next request is refused as
    // a lost session.
    panel_->validToken = "revoked";
  }
  // This asserts only that the load came to an end. The effects checked below come from the
  // refusal: the sign-in page shown once, and the token, the profile and the account data gone.
  ASSERT_TRUE(RunSync(loader_->checkAndLoad(true)));
  EXPECT_EQ(logins_shown_, 1);
  EXPECT_FALSE(account_->signedIn());
  EXPECT_TRUE(stored_.empty()) << "the subscription profile goes with the session";
  EXPECT_FALSE(account_->data().subscribeInfo());
  EXPECT_FALSE(RunSync(secure_->getString("auth_token")).value());
}

TEST_P(PanelAccountTest, FailuresKeepTheAppliedProfileAndShowTheirText) {
  ASSERT_EQ(SignIn("user@example.com", "secret-1"), "<ok>");
  ASSERT_TRUE(WaitLoaded());
  ASSERT_EQ(applied_, 1);
  // A document the core refuses: the loader says so, the applied profile stays.
  {
    std::lock_guard lock(panel_->mu);
    panel_->document = "not a profile";
  }
  ASSERT_TRUE(RunSync(loader_->checkAndLoad(true)));
  EXPECT_EQ(applied_, 1);
  ASSERT_EQ(stored_.size(), 1u);
  EXPECT_NE(failure_.value_or("").find("the core refused the document"), std::string::npos)
      << failure_.value_or("<none>");
  // A plan that expired: the status says so and the stale profile goes.
  {
    std::lock_guard lock(panel_->mu);
    // "proxies: []" contains the marker the download link looks for, so the panel serves an
    // acceptable document again.
    panel_->document = "proxies: []\n";
  }
  account_->data().updateSubscribeInfo(
      [] {
        SubscribeInfo info;
        info.plan = {3, "Pro", std::nullopt};
        // 1000 lies in the distant past whether it is read as seconds or as milliseconds, so the
        // expected status does not depend on the unit.
        info.expiredAt = 1000;
        return info;
      }(),
      account_->nowMillis());
  EXPECT_EQ(account_->data().status()->message, AppLocalizations::of().planExpired());
}

TEST_P(PanelAccountTest, AForcedLoadDuringALoadRunsOnceAfterIt) {
  ASSERT_EQ(SignIn("user@example.com", "secret-1"), "<ok>");
  ASSERT_TRUE(WaitLoaded());
  const size_t before = panel_->count(Ppanel() ? "/v1/public/user/subscribe" : "/user/getSubscribe");
  panel_->holdDownloads(true);
  // Started without waiting: the held download keeps this load in progress while the two further
  // requests arrive.
  auto first = ui::Start(loader_->checkAndLoad(true));
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return loader_->checking(); }, std::chrono::seconds(10)));
  // Both calls finish while the download is still held, so a forced request during a load returns
  // at once and leaves its work for later.
  ASSERT_TRUE(RunSync(loader_->checkAndLoad(true)));
  ASSERT_TRUE(RunSync(loader_->checkAndLoad(true)));
  panel_->holdDownloads(false);
  ASSERT_TRUE(ui::testing::Wait(first));
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return !loader_->checking(); }, std::chrono::seconds(30)));
  // The two requests during the load became one load after it: two loads in all.
  ASSERT_TRUE(ui::testing::RunLoopUntil(
      [&] {
        return !loader_->checking() &&
               panel_->count(Ppanel() ? "/v1/public/user/subscribe" : "/user/getSubscribe") >= before + 2;
      },
      std::chrono::seconds(30)));
  // Two loads with at most two requests each give the limit of four. Had both waiting requests run
  // separately, three loads could have reached six.
  EXPECT_LE(panel_->count(Ppanel() ? "/v1/public/user/subscribe" : "/user/getSubscribe"), before + 4)
      << "each load asks the panel at most twice (the loader's read and the sync's)";
}

TEST_P(PanelAccountTest, TheNetworkBackReloadsTheSubscription) {
  EXPECT_FALSE(ui::testing::Wait(account_->resolveStartOnce()).value_or(true));  // the start gate's
  ASSERT_EQ(SignIn("user@example.com", "secret-1"), "<ok>");
  ASSERT_TRUE(WaitLoaded());
  PanelActionLinks links;
  links.service = config_.get();
  links.panel = api_.get();
  links.secure = secure_.get();
  links.account = account_.get();
  // Both pauses are cut from their defaults of 600 ms and 300 ms to 1 ms, so the recovery does not
  // slow the test.
  links.hostRetryDelay = links.restoredSettleDelay = std::chrono::milliseconds(1);
  PanelAction action(std::move(links));
  const size_t before = panel_->count("/user/getSubscribe");
  // The sign-in's load left a final "off" behind, which would let the next WaitLoaded return
  // before the new load had begun.
  loading_.clear();
  ASSERT_TRUE(RunSync(action.onNetworkRestored()));
  EXPECT_EQ(account_->data().signal().kind, PanelRefreshKind::networkRestored);
  ASSERT_TRUE(WaitLoaded());
  EXPECT_GT(panel_->count("/user/getSubscribe"), before) << "the loader fetched the subscription again";
  // One application from the sign-in and one from the recovery.
  EXPECT_EQ(applied_, 2);
  // A second change within 3 s runs nothing.
  const int64_t tick = account_->data().signal().tick;
  // `links.now` is unset, so the real clock applies and the 3 s count from the start of the first
  // call. An unchanged tick shows the call returned before publishing.
  ASSERT_TRUE(RunSync(action.onNetworkRestored()));
  EXPECT_EQ(account_->data().signal().tick, tick);
}

TEST_P(PanelAccountTest, ThePanelsCurrencySymbolIsReadAfterSignInAndRemembered) {
  {
    std::lock_guard lock(panel_->mu);
    panel_->currencySymbol = "$";
  }
  EXPECT_EQ(account_->currency().symbol(), "¥") << "before the panel names one";
  ASSERT_EQ(SignIn("user@example.com", "secret-1"), "<ok>");
  ASSERT_TRUE(
      ui::testing::RunLoopUntil([&] { return account_->currency().symbol() == "$"; }, std::chrono::seconds(30)));
  EXPECT_EQ(currentCurrencySymbol(), "$") << "the prices read the same symbol";
  // Polled separately, since the symbol can be visible in memory before it has been written to the
  // preferences.
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return prefs_->getString("cached_currency_symbol") == "$"; },
                                        std::chrono::seconds(30)));
  ASSERT_TRUE(WaitLoaded()) << "the sign-in's own requests are over before the panel refuses one";
  // Within ten minutes the panel is not asked again; a failed read keeps the symbol.
  const size_t asked = panel_->count("/user/comm/config");
  RunSync(account_->currency().refresh());
  EXPECT_EQ(panel_->count("/user/comm/config"), asked);
  {
    std::lock_guard lock(panel_->mu);
    panel_->validToken = "revoked-for-a-moment";
  }
  // Forcing skips the ten-minute limit, so exactly one more request goes out. It is refused
  // because the token no longer matches, yet the known symbol must survive.
  RunSync(account_->currency().refresh(/*force=*/true));
  EXPECT_EQ(panel_->count("/user/comm/config"), asked + 1);
  EXPECT_EQ(account_->currency().symbol(), "$");
  {
    std::lock_guard lock(panel_->mu);
    // The panel accepts the stored token again, so the restart below is not disturbed by the
    // refusal just tested.
    panel_->validToken = "tok-1";
  }

  // The next start shows the remembered symbol before the panel answers.
  setCurrentCurrencySymbol("");
  Restart();
  EXPECT_TRUE(ui::testing::Wait(account_->resolveStartOnce()).value_or(false));
  EXPECT_EQ(account_->currency().symbol(), "$");
  EXPECT_EQ(currentCurrencySymbol(), "$");

  // Signing out forgets it.
  RunSync(account_->session().clearLocalPanelSession());
  EXPECT_EQ(account_->currency().symbol(), "¥");
  EXPECT_EQ(currentCurrencySymbol(), "¥");
  EXPECT_FALSE(prefs_->getString("cached_currency_symbol"));
}

// The ppanel road signs in the same way (CaptchaSignIn); its subscription links are https only,
// which the tests' plain HTTP panel cannot serve.
INSTANTIATE_TEST_SUITE_P(V2board, PanelAccountTest, ::testing::Values(TestPanel::Kind::v2board),
                         [](const auto&) { return std::string("v2board"); });

TEST(PanelRefresh, EachPublicationIsANewTick) {
  PrefsCipher cipher(ui::Sha256("panel data test"));
  // The process id in the name keeps test processes running at the same time from sharing one
  // file.
  Preferences prefs(::testing::TempDir() + "/panel_data_" + std::to_string(::getpid()) + ".json");
  SecurePreferences secure(prefs, cipher);
  PanelData data(secure);
  std::vector<PanelRefreshSignal> seen;
  const uint64_t id = data.listenSignal([&](const PanelRefreshSignal& s) { seen.push_back(s); });
  data.notify(PanelRefreshKind::startup);
  data.notify(PanelRefreshKind::login);
  data.notify(PanelRefreshKind::login);
  // After unlistening, the payment still advances the tick to 4 but is not recorded. The two
  // logins in a row stay distinguishable only by their ticks, 2 and 3.
  data.unlisten(id);
  data.notify(PanelRefreshKind::payment);
  EXPECT_EQ(seen, (std::vector<PanelRefreshSignal>{
                      {PanelRefreshKind::startup, 1}, {PanelRefreshKind::login, 2}, {PanelRefreshKind::login, 3}}));
  EXPECT_EQ(data.signal(), (PanelRefreshSignal{PanelRefreshKind::payment, 4}));
}

TEST(PanelSubscriptionStatus, PlanAndExpiryDecide) {
  const auto& l = AppLocalizations::of();
  // A fixed time in milliseconds keeps the cases independent of the clock. 4'102'444'800 counts as
  // valid only when scaled from seconds to 4'102'444'800'000, which is later than this; taken as
  // milliseconds it would fall in 1970. 1'700'000'000'000 is already in milliseconds and is
  // earlier, so that plan has expired.
  const int64_t now = 1'800'000'000'000;
  struct Case {
    int64_t planId;
    std::optional<int64_t> expiredAt;
    PanelSubscriptionStatus want;
  } cases[] = {
      {3, std::nullopt, {true, std::nullopt}},
      {3, 4'102'444'800, {true, std::nullopt}},          // seconds, in the future
      {3, 1'700'000'000'000, {false, l.planExpired()}},  // milliseconds, past
      {0, 4'102'444'800, {false, l.noPlan()}},           // no plan, even when the date lies ahead
  };
  for (const auto& c : cases) {
    SubscribeInfo info;
    info.plan.id = c.planId;
    info.expiredAt = c.expiredAt;
    EXPECT_EQ(subscriptionStatusFromInfo(info, now), c.want) << c.planId << " " << c.expiredAt.value_or(0);
  }
}

TEST(CaptchaReply, IdAndPictureFromTheirKeys) {
  const std::string png = "\x89PNG-bytes";
  const std::string b64 = ui::Base64Encode(png);
  // The cases fix the fallbacks: a null "id" gives way to "key", the number 7 becomes the text
  // "7", and the picture may be a data URL, bare base64 or nested under "image". Undecodable
  // base64, or a data URL without a comma, yields an empty picture and not a failure.
  struct Case {
    Json data;
    std::string id, image;
  } cases[] = {
      {{{"id", "a"}, {"image", "data:image/png;base64," + b64}}, "a", png},
      {{{"captcha_id", 7}, {"b64", b64}}, "7", png},
      {{{"key", "k"}, {"image", {{"base64", b64}}}}, "k", png},
      {{{"id", nullptr}, {"key", "k"}, {"img", "not base64 !"}}, "k", ""},
      {{{"image", "data:image/png;base64"}}, "", ""},
  };
  for (const auto& c : cases) {
    CaptchaChallenge got = parseCaptchaGenerateData(c.data);
    EXPECT_EQ(got.id, c.id) << c.data.dump();
    EXPECT_EQ(got.image, c.image) << c.data.dump();
  }
  // Flags may arrive as booleans or as 0 and 1, the site key is trimmed, and a reply that is not
  // an object gives the defaults.
  EXPECT_EQ(loginCaptchaOptionsOf(Json{{"enable_login_local_captcha", true}, {"enable_login_turnstile", 0}}),
            (LoginCaptchaOptions{true, false, ""}));
  EXPECT_EQ(loginCaptchaOptionsOf(Json{{"enable_login_turnstile", 1}, {"turnstile_site_key", " k "}}),
            (LoginCaptchaOptions{false, true, "k"}));
  EXPECT_EQ(loginCaptchaOptionsOf(Json::array()), LoginCaptchaOptions{});
}

// A ppanel panel that asks for the picture captcha: the options, the captcha and the sign-in
// that carries its answer.
class CaptchaSignIn : public PanelClientTest {};

TEST_P(CaptchaSignIn, ThePictureAndItsAnswerReachThePanel) {
  {
    std::lock_guard lock(panel_->mu);
    panel_->loginCaptcha = true;
    panel_->captchaPng = "\x89PNG picture";
  }
  PanelAccount account(*api_, *config_, *secure_, *prefs_);
  // No start-up resolution runs in this test, so the host check is made directly before the first
  // panel request. The account also has no links set, and the sign-in has to work without them.
  ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
  auto options = RunSync(fetchLoginCaptchaOptions(*api_, account.davive())).value();
  ASSERT_TRUE(options) << options.error().Message();
  EXPECT_TRUE(options->imageCaptcha);
  auto challenge = RunSync(fetchDaviveCaptchaGenerate(*api_)).value();
  ASSERT_TRUE(challenge) << challenge.error().Message();
  EXPECT_EQ(challenge->id, "cap-1");
  EXPECT_EQ(challenge->image, "\x89PNG picture");
  // The wrong answer and the right one use the same challenge id, so only the typed digits differ
  // between the two attempts.
  auto wrong = RunSync(account.signIn({"user@example.com", "secret-1", "1111", challenge->id, ""})).value();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "Wrong captcha");
  auto right = RunSync(account.signIn({"user@example.com", "secret-1", "4821", challenge->id, ""})).value();
  ASSERT_TRUE(right) << right.error().Message();
  // Reads the last login body the panel received, which belongs to the second attempt, to show
  // that both the id and the answer were sent.
  Json sent = Json::parse(BodyOf(panel_->lastTo("/v1/auth/login")));
  EXPECT_EQ(sent["captcha_id"], "cap-1");
  EXPECT_EQ(sent["captcha"], "4821");
}

INSTANTIATE_TEST_SUITE_P(Ppanel, CaptchaSignIn, ::testing::Values(TestPanel::Kind::ppanel),
                         [](const auto&) { return std::string("ppanel"); });

}  // namespace
}  // namespace zelk::app
