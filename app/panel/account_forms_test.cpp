// The visitor's forms against the tests' panel of both kinds: the settings read for the panel's
// kind and kept, the fields each request carries, and the texts a refusal ends with.
#include "app/panel/account_forms.h"

#include <gtest/gtest.h>

#include "app/l10n/l10n.h"
#include "app/panel/panel_fixture.h"
#include "app/panel/register_captcha.h"

namespace zelk::app {
namespace {

using testing::PanelClientTest;
using testing::TestPanel;
using ui::Json;
using ui::testing::RunSync;

class AccountFormsTest : public PanelClientTest {
 protected:
  void SetUp() override {
    PanelClientTest::SetUp();
    // Needed before any request: isDavive() is false without a current configuration, so a ppanel
    // case would send v2board requests. A fatal failure in SetUp keeps the test body from running.
    ASSERT_TRUE(RunSync(config_->checkAvailability(true)).value_or(false));
  }
  std::string Path(const char* v2board, const char* ppanel) const { return Ppanel() ? ppanel : v2board; }
  // Folds success and failure into one text, so a single comparison checks both and a mismatch
  // prints the refusal itself.
  template <class T>
  static std::string Outcome(const ui::Result<T>& r) {
    return r ? "<ok>" : r.error().Message();
  }
};

TEST_P(AccountFormsTest, TheSettingsAreReadForThePanelKindAndComeNormalised) {
  {
    // The braces end the lock before the requests below run, so panel code that takes the same
    // mutex while answering is not held up.
    std::lock_guard lock(panel_->mu);
    // Values are raw on purpose: "Enabled " needs trimming and lower case to become 1, "off"
    // becomes 0, and of the four suffixes the empty and the null one must go, leaving two.
    panel_->commConfig = {{"is_email_verify", 1},
                          {"is_captcha", "Enabled "},
                          {"is_recaptcha", "off"},
                          {"email_whitelist_suffix", {"a.com", "@b.org", "", nullptr}}};
    // The same two domains, here as one comma-separated text under auth.email, so both kinds must
    // end with the same whitelist.
    panel_->siteData = {
        {"site", Json::object()},
        {"auth",
         {{"email",
           {{"enable_verify", true}, {"enable_domain_suffix", true}, {"domain_suffix_list", "a.com,@b.org"}}}}},
        {"invite", {{"forced_invite", true}}}};
  }
  config_->cacheCommConfig(Json::object(), !Ppanel());  // kept for the other kind: not used
  // The cache was filled under the opposite kind, so this call has to go to the panel; serving the
  // empty object kept there would fail the whitelist check below.
  auto first = RunSync(fetchEmailWhitelistConfig(*api_, *config_)).value();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(emailWhitelistOf(*first), (std::vector<std::string>{"@a.com", "@b.org"}));
  EXPECT_TRUE(panelSettingIsOne(*first, "is_email_verify"));
  if (Ppanel()) {
    EXPECT_TRUE(panelSettingIsOne(*first, "is_invite_force"));
    // The site data comes from the additional ppanel request that follows the settings, and the
    // loader ignores its failure, so it is asserted separately.
    ASSERT_TRUE(config_->cachedSiteData()) << "the site data is kept as well";
    EXPECT_TRUE(config_->cachedSiteData()->contains("invite"));
  } else {
    EXPECT_EQ((*first)["is_captcha"], 1);
    EXPECT_EQ((*first)["is_recaptcha"], 0);
  }
  // The caller's map is its own copy.
  (*first)["is_email_verify"] = 0;
  // The returned map was changed to 0 just above; the cache must still say 1, which shows that the
  // two do not share storage.
  ASSERT_TRUE(config_->cachedCommConfig());
  EXPECT_EQ(config_->cachedCommConfigFromPpanel(), Ppanel());
  EXPECT_TRUE(panelSettingIsOne(*config_->cachedCommConfig(), "is_email_verify"));
  // The kind now matches the cached one, so this answer comes from the cache, again as a copy with
  // the flag at 1.
  auto second = RunSync(fetchEmailWhitelistConfig(*api_, *config_)).value();
  ASSERT_TRUE(second);
  EXPECT_TRUE(panelSettingIsOne(*second, "is_email_verify"));
  Json again = *second;
  EXPECT_EQ(processCommConfig(again), *second) << "normalising twice changes nothing";
}

TEST_P(AccountFormsTest, TheEmailCodeRequestCarriesTheAddressAsTypedAndWhatItIsFor) {
  // The spaces around the address are deliberate: sendEmailVerify must pass it on untrimmed.
  ASSERT_EQ(Outcome(RunSync(sendEmailVerify(*api_, " user@example.com ", /*forPasswordReset=*/true)).value()), "<ok>");
  auto fields = panel_->fieldsTo(Path("/passport/comm/sendEmailVerify", "/common/send_code"));
  EXPECT_EQ(fields["email"], " user@example.com ");
  if (Ppanel()) {
    // The request carries the number 2 for a reset and 1 for a registration; the panel's recorded
    // fields hold them as text.
    EXPECT_EQ(fields["type"], "2");
    ASSERT_EQ(Outcome(RunSync(sendEmailVerify(*api_, "a@b.c", false)).value()), "<ok>");
    EXPECT_EQ(panel_->fieldsTo("/common/send_code")["type"], "1");
  } else {
    // Presence is checked before the value, because indexing a map with a missing key also gives
    // an empty text.
    EXPECT_EQ(fields.count("recaptcha_data"), 1u);
    EXPECT_EQ(fields["recaptcha_data"], "");
  }
  {
    std::lock_guard lock(panel_->mu);
    panel_->formRefusal = "  Too many requests ";
  }
  // The padded refusal comes back trimmed, on ppanel through apiErrorFromBody and on v2board
  // through handleError.
  EXPECT_EQ(Outcome(RunSync(sendEmailVerify(*api_, "a@b.c", false)).value()), "Too many requests");
}

TEST_P(AccountFormsTest, ARegistrationSendsTheFieldsOfItsPanelKind) {
  const auto& l = AppLocalizations::of();
  const std::string path = Path("/passport/auth/register", "/auth/register");
  // Without code, invite and check.
  RegisterInput bare{.email = "new@example.com", .password = "password-8", .inviteCode = ""};
  // The optional fields left out of the initialiser are unset, so this call shows what each kind
  // sends by default.
  ASSERT_EQ(Outcome(RunSync(registerAccount(*api_, bare)).value()), "<ok>");
  auto fields = panel_->fieldsTo(path);
  EXPECT_EQ(fields["email"], "new@example.com");
  EXPECT_EQ(fields["password"], "password-8");
  if (Ppanel()) {
    EXPECT_EQ(fields["identifier"], "new@example.com");
    for (const char* absent : {"invite", "code", "cf_token", "captcha_id", "captcha", "captcha_code"})
      EXPECT_EQ(fields.count(absent), 0u) << absent;
  } else {
    // The form carries both keys even when empty, whereas recaptcha_data appears only when there
    // is some check text.
    EXPECT_EQ(fields.count("invite_code"), 1u);
    EXPECT_EQ(fields.count("email_code"), 1u);
    EXPECT_EQ(fields["email_code"], "");
    EXPECT_EQ(fields.count("recaptcha_data"), 0u);
  }
  // Everything given; a captcha answer without an id sends no captcha on ppanel.
  RegisterInput full{.email = "b@example.com",
                     .password = "password-8",
                     .inviteCode = " INV ",
                     .emailCode = "123",
                     .captcha = "ans",
                     .captchaId = std::nullopt,
                     .token = " tok "};
  // The first of up to two registrations of this address; the ppanel branch repeats it below and
  // counts on this one being accepted.
  ASSERT_EQ(Outcome(RunSync(registerAccount(*api_, full)).value()), "<ok>");
  fields = panel_->fieldsTo(path);
  if (Ppanel()) {
    EXPECT_EQ(fields["invite"], " INV ") << "sent as typed";
    EXPECT_EQ(fields["code"], "123");
    EXPECT_EQ(fields["cf_token"], " tok ");
    EXPECT_EQ(fields.count("captcha"), 0u);
    full.captchaId = "cap-9";
    // The address was accepted by the previous call, so a refusal is expected. Only the fields
    // matter here: with an id set, the answer goes out under both captcha names.
    ASSERT_EQ(Outcome(RunSync(registerAccount(*api_, full)).value()), "Email already registered");
    fields = panel_->fieldsTo(path);
    EXPECT_EQ(fields["captcha_id"], "cap-9");
    EXPECT_EQ(fields["captcha"], "ans");
    EXPECT_EQ(fields["captcha_code"], "ans");
  } else {
    EXPECT_EQ(fields["invite_code"], " INV ");
    EXPECT_EQ(fields["email_code"], "123");
    // On v2board the answer and the id are added independently, so the answer is sent although no
    // id was given.
    EXPECT_EQ(fields["captcha"], "ans");
    EXPECT_EQ(fields["recaptcha_data"], "tok") << "the token, trimmed, without the check's own data";
  }
  // Refusals: the panel's text; a blank one gives the fallback.
  {
    std::lock_guard lock(panel_->mu);
    panel_->formRefusal = " ";
  }
  // The kinds differ for a blank text. ppanel skips it in apiErrorFromBody and takes the "retry
  // later" text; v2board passes " " on to handleError, which trims it to nothing and uses the
  // plain fallback.
  EXPECT_EQ(Outcome(RunSync(registerAccount(*api_, bare)).value()),
            Ppanel() ? l.registerFailedRetryLater() : l.registerFailed());
}

TEST_P(AccountFormsTest, AResetChangesThePasswordWithTheCodeAndSaysWhyNot) {
  const auto& l = AppLocalizations::of();
  const std::string path = Path("/passport/auth/forget", "/auth/reset");
  ResetPasswordInput wrong{.email = "user@example.com", .emailCode = "000", .password = "new-pass"};
  // The refused attempt comes first, while the password is still unchanged; the accepted code
  // follows with the same address and new password.
  EXPECT_EQ(Outcome(RunSync(resetPassword(*api_, wrong)).value()), "Incorrect email code");
  ResetPasswordInput right{.email = "user@example.com",
                           .emailCode = "246810",
                           .password = "new-pass",
                           .captcha = "x",
                           .captchaId = "c-1",
                           .token = "t"};
  ASSERT_EQ(Outcome(RunSync(resetPassword(*api_, right)).value()), "<ok>");
  auto fields = panel_->fieldsTo(path);
  EXPECT_EQ(fields["password"], "new-pass");
  EXPECT_EQ(fields["captcha_id"], "c-1");
  if (Ppanel()) {
    EXPECT_EQ(fields["code"], "246810");
    EXPECT_EQ(fields["cf_token"], "t");
    EXPECT_EQ(fields["captcha_code"], "x");
  } else {
    EXPECT_EQ(fields["email_code"], "246810");
    // The two counts are added so one comparison covers both names; the token "t" given above must
    // not appear under either.
    EXPECT_EQ(fields.count("recaptcha_data") + fields.count("cf_token"), 0u) << "no token on v2board";
  }
  {
    std::lock_guard lock(panel_->mu);
    // Looks at the panel's stored password instead of the reply, so an accepted reset that changed
    // nothing would be caught.
    EXPECT_EQ(panel_->password, "new-pass");
    panel_->formRefusal = " ";
  }
  // The same split as for a registration: the blank refusal becomes the "retry later" text on
  // ppanel and the plain fallback on v2board.
  EXPECT_EQ(Outcome(RunSync(resetPassword(*api_, right)).value()),
            Ppanel() ? l.resetPasswordFailedRetryLater() : l.resetPasswordFailed());
}

// Each TEST_P above runs once per kind. The generator names the runs, and GoogleTest allows only
// letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Kinds, AccountFormsTest, ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel),
                         [](const auto& info) {
                           return std::string(info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel");
                         });

TEST(PanelFlags, AreReadAsTheirKindSays) {
  const struct {
    Json value;
    bool on;
  } cases[] = {{nullptr, false},    {true, true},  {false, false}, {2, true},   {0, false},   {0.5, true},
               {" Enabled ", true}, {"YES", true}, {"off", false}, {"", false}, {"2", false}, {Json::array(), false}};
  for (const auto& c : cases) EXPECT_EQ(panelFlagEnabled(&c.value), c.on) << c.value;
  // A null pointer, meaning the key was absent, is a different input from the JSON null in the
  // table; both are off.
  EXPECT_FALSE(panelFlagEnabled(nullptr));
  EXPECT_FALSE(panelSettingIsOne(Json{{"is_email_verify", true}}, "is_email_verify"))
      << "a boolean is not the integer 1";
  EXPECT_FALSE(panelSettingIsOne(Json{{"is_email_verify", "1"}}, "is_email_verify"));
}

TEST(RegisterCaptcha, IsChosenByTheFirstRuleThatHolds) {
  using P = RegisterCaptchaProvider;
  // Each expected value lists the provider, the site key and the score threshold. Rows often set
  // several keys at once, to show which wins: turnstile enabled without a site key, for example,
  // gives way to the local image. A threshold given as text is held between 0 and 1, so "1.5"
  // gives 1 and "-2" gives 0, while the number 1.5 stays 1.5; "high" gives 0.5.
  const struct {
    Json settings;
    RegisterCaptchaConfig want;
  } cases[] = {
      {{{"is_captcha", 1}, {"captcha_type", "recaptcha_v3"}, {"recaptcha_site_key", "k2"}},
       {P::recaptchaV3, "k2", 0.5}},
      {{{"is_captcha", 1}, {"turnstile_site_key", " t "}}, {P::turnstile, "t", 0.5}},
      {{{"is_captcha", 1}, {"captcha_type", "hcaptcha"}, {"recaptcha_site_key", "k2"}}, {}},
      {{{"enable_register_turnstile", 1}, {"enable_register_local_captcha", 1}}, {P::localImage, "", 0.5}},
      {{{"enable_register_turnstile", "on"}, {"turnstile_site_key", "t"}, {"enable_register_captcha", 1}},
       {P::turnstile, "t", 0.5}},
      {{{"is_recaptcha", 1}, {"captcha_type", "Google"}, {"recaptcha_site_key", "k2"}}, {P::recaptchaV2, "k2", 0.5}},
      {{{"is_captcha", 1}, {"davive_captcha_type", "cloudflare"}, {"recaptcha_site_key", "k2"}},
       {P::turnstile, "k2", 0.5}},
      {{{"is_captcha", 1}, {"captcha_type", nullptr}, {"davive_captcha_type", "v3"}}, {}},
      {{{"is_captcha", 0}, {"recaptcha_site_key", "k2"}}, {}},
      {{{"is_captcha", 1}, {"recaptcha_v3_site_key", "k3"}, {"recaptcha_v3_score_threshold", "1.5"}},
       {P::recaptchaV3, "k3", 1}},
      {{{"is_captcha", 1}, {"recaptcha_v3_site_key", "k3"}, {"recaptcha_v3_score_threshold", 1.5}},
       {P::recaptchaV3, "k3", 1.5}},
      {{{"is_captcha", 1}, {"recaptcha_v3_site_key", "k3"}, {"recaptcha_v3_score_threshold", "-2"}},
       {P::recaptchaV3, "k3", 0}},
      {{{"is_captcha", 1}, {"recaptcha_v3_site_key", "k3"}, {"recaptcha_v3_score_threshold", "high"}},
       {P::recaptchaV3, "k3", 0.5}},
      {"not settings", {}},
  };
  // The settings are printed on a mismatch, since the rows have no names. The last row is a bare
  // text and must give the default configuration.
  for (const auto& c : cases) EXPECT_EQ(resolveRegisterCaptcha(c.settings), c.want) << c.settings;
}

}  // namespace
}  // namespace zelk::app
