/*
 * Runs the session against a test panel of both kinds, and the check for a lost session on plain
 * texts. The panel tests sign in, let the panel change or refuse the token, and read the outcome
 * from request counts, the last request sent, the client's token and the preferences. The text
 * tests hold the hand-written scan to a regular expression through a table and random texts, and
 * then try it on very long input.
 */
#include "app/panel/session_auth.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "app/common/async/testing.h"
#include "app/l10n/l10n.h"
#include "app/panel/panel_fixture.h"

namespace zelk::app {
namespace {

using testing::BodyOf;
using testing::FormOf;
using testing::HeaderOf;
using testing::PanelSessionTest;
using testing::TestPanel;
using ui::Json;
using ui::testing::RunSync;

TEST_P(PanelSessionTest, SignInChecksLocallyThenSendsThePanelsFields) {
  const auto& l10n = AppLocalizations::of();
  // Counts are compared with an earlier reading instead of fixed numbers, so requests made before
  // this point do not matter.
  size_t before = panel_->count("auth/login");
  EXPECT_EQ(Login("  ", "secret-1"), l10n.pleaseInputEmail());
  EXPECT_EQ(Login("user@example.com", " "), l10n.pleaseInputPassword());
  // Five characters, one below the minimum of six.
  EXPECT_EQ(Login("user@example.com", "12345"), l10n.passwordTooShort());
  EXPECT_EQ(panel_->count("auth/login"), before);  // no request for these

  // The text is the panel's own, which shows that the body of a refused sign-in is read; the token
  // must stay unset.
  EXPECT_EQ(Login("user@example.com", "wrong-pass"), "Incorrect email or password");
  EXPECT_EQ(api_->token(), std::nullopt);
  // The blanks must be gone from the request. An id without an answer is sent alone, so the bodies
  // below hold neither "captcha" nor "captcha_code".
  EXPECT_EQ(Login(" user@example.com ", " secret-1 ", {.captcha = "", .captchaId = "cid-7", .cfToken = "cf"}), "<ok>");
  std::string sent = panel_->lastTo("auth/login");
  EXPECT_EQ(HeaderOf(sent, "User-Agent"), "Mozilla/5.0 test");
  if (Ppanel()) {
    Json body = Json::parse(BodyOf(sent));
    EXPECT_EQ(body, (Json{{"identifier", "user@example.com"},
                          {"email", "user@example.com"},
                          {"password", "secret-1"},
                          {"cf_token", "cf"},
                          {"captcha_id", "cid-7"}}));
  } else {
    EXPECT_EQ(HeaderOf(sent, "Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(
        FormOf(BodyOf(sent)),
        (std::map<std::string, std::string>{
            {"email", "user@example.com"}, {"password", "secret-1"}, {"cf_token", "cf"}, {"captcha_id", "cid-7"}}));
  }
  // The token is kept in memory and, encrypted, for the next start.
  EXPECT_EQ(api_->token(), "tok-1");
  EXPECT_EQ(RunSync(secure_->getString("auth_token")).value(), "tok-1");
  // Read past the decrypting layer, the same key must show the marked, encrypted form and not the
  // token itself.
  EXPECT_TRUE(prefs_->getString("auth_token").value_or("").starts_with("enc1:"));
  auto info = UserInfo();
  ASSERT_TRUE(info) << handleError(info.error(), "x").Message();
  EXPECT_EQ(HeaderOf(panel_->lastTo("user/info"), "Authorization"), "tok-1");
  if (Ppanel()) EXPECT_TRUE(config_->cachedSiteData().has_value());  // the session was prepared
}

TEST_P(PanelSessionTest, RepliesWithoutATokenFailWithTheirOwnTexts) {
  const auto& l10n = AppLocalizations::of();
  // One row for each way the reply is judged, with the text the sign-in page would show; "<ok>"
  // stands for success.
  struct Case {
    std::string reply;
    // Only the format error shows the status: the 502 reply is an array, not an object, so its
    // text ends in the number.
    int status;
    std::string key;
    std::string text;
  } cases[] = {
      {" ", 200, "auth_data", l10n.loginFailedEmptyData()},
      {"[1,2]", 502, "auth_data", l10n.loginFailedFormatError() + "（502）"},
      {R"({"data":{"user":1},"message":"Account banned"})", 200, "auth_data", "Account banned"},
      {R"({"data":null})", 200, "auth_data", l10n.loginFailedRetry()},
      {"", 200, "token", "<ok>"},
      {"", 200, "access_token", "<ok>"},
  };
  // In the "Account banned" row "data" is an object without a token, so the message decides; null
  // "data" without a message gives the general retry text.
  for (const auto& c : cases) {
    {
      // The block releases the lock before Login runs, so the panel can take it while it answers.
      std::lock_guard lock(panel_->mu);
      panel_->loginReplyOverride = c.reply;
      panel_->loginStatus = c.status;
      panel_->loginKey = c.key;
    }
    EXPECT_EQ(Login("user@example.com", "secret-1"), c.text) << c.reply << " " << c.key;
  }
}

TEST_P(PanelSessionTest, AnExpiredTokenIsRenewedSilentlyOnce) {
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  // The test stores the credentials itself, because login keeps only the token.
  ui::testing::Wait(secure_->setString("email", "user@example.com"));
  ui::testing::Wait(secure_->setString("password", "secret-1"));
  size_t logins = panel_->count("auth/login");
  // Just signed in: nothing to renew.
  EXPECT_TRUE(RunSync(session_->refreshTokenOnAppStartup(false)).value());
  // The sign-in above opened the 90-second window, so the unforced refresh answered true without a
  // request.
  EXPECT_EQ(panel_->count("auth/login"), logins);

  // The panel let the token expire: the user info is refused until a silent re-login.
  {
    std::lock_guard lock(panel_->mu);
    // The panel now accepts and issues "tok-2", while the client still holds "tok-1".
    panel_->validToken = panel_->issueToken = "tok-2";
  }
  auto refused = UserInfo();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isSessionInvalidApiError(handleError(refused.error(), "Failed")));
  // Forced, so that neither the 90-second window nor the 30-minute spacing answers in place of a
  // sign-in. The second call finds the first still running and awaits its future.
  auto first = ui::Start(session_->refreshTokenOnAppStartup(true));
  auto second = ui::Start(session_->refreshTokenOnAppStartup(true));
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return first.IsDone() && second.IsDone(); }));
  EXPECT_TRUE(first.Value());
  EXPECT_TRUE(second.Value());
  EXPECT_EQ(panel_->count("auth/login"), logins + 1);  // one sign-in for both
  EXPECT_EQ(api_->token(), "tok-2");
  // The stored time comes from the test's own clock, so it can be compared exactly.
  EXPECT_EQ(prefs_->getInt("last_token_refresh_at"), now_ms_);
  EXPECT_TRUE(UserInfo());

  // Within 30 minutes of the last silent re-login a non-forced one is not needed.
  now_ms_ += 29 * 60 * 1000;
  // 29 minutes are 1,740,000 ms, short of the 1,800,000 ms spacing, so no sign-in may be added.
  EXPECT_TRUE(RunSync(session_->refreshTokenOnAppStartup(false), std::chrono::seconds(120)).value());
  EXPECT_EQ(panel_->count("auth/login"), logins + 1);
  // Without remembered credentials nothing is tried and the old token stays.
  ui::testing::Wait(secure_->remove("password"));
  // Even a forced refresh needs both credentials; it stops before login and so never touches the
  // token.
  EXPECT_FALSE(RunSync(session_->refreshTokenOnAppStartup(true)).value());
  EXPECT_EQ(api_->token(), "tok-2");
}

TEST_P(PanelSessionTest, ARevokedSessionClearsTheAccountAndReturnsToSignIn) {
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  {
    std::lock_guard lock(panel_->mu);
    // The client's token no longer matches, and this time no sign-in follows to replace it.
    panel_->validToken = "revoked-for-all";
  }
  auto refused = UserInfo();
  ASSERT_FALSE(refused);
  ASSERT_TRUE(isSessionInvalidApiError(handleError(refused.error(), "Failed")));

  foreground_ = false;  // noticed while hidden: nothing happens
  RunSync(session_->navigateToLoginAfterSessionExpired());
  // The token still being there shows that the call returned before it cleared anything.
  EXPECT_EQ(api_->token(), "tok-1");
  foreground_ = true;
  // Both calls are started before either is awaited. The first sets the flag and the second
  // returns at once, so each counter below must be exactly 1.
  auto a = ui::Start(session_->navigateToLoginAfterSessionExpired());
  auto b = ui::Start(session_->navigateToLoginAfterSessionExpired());
  ASSERT_TRUE(ui::testing::RunLoopUntil([&] { return a.IsDone() && b.IsDone(); }));
  EXPECT_EQ(logins_shown_, 1);
  EXPECT_EQ(account_clears_, 1);
  EXPECT_EQ(profile_deletes_, 1);
  EXPECT_EQ(api_->token(), std::nullopt);
  EXPECT_EQ(prefs_->getString("auth_token"), std::nullopt);
  // The next start finds no session; the remembered address stays.
  session_ = std::make_unique<PanelSession>(*api_, *secure_, *prefs_, PanelSessionLinks{});
  // A new session over the same preferences proves that the token was removed from storage, not
  // just from memory.
  RunSync(session_->loadSavedToken());
  EXPECT_EQ(api_->token(), std::nullopt);
  // Ending the session must not forget the panel's address, or the next sign-in would have no host
  // to go to.
  EXPECT_FALSE(RunSync(secure_->getString("api_base_url")).value().value_or("").empty());
}

TEST_P(PanelSessionTest, ARestartRestoresTheSession) {
  ASSERT_EQ(Login("user@example.com", "secret-1"), "<ok>");
  std::string base = api_->apiBaseUrl().value();
  // A new process: new client and session over the same preferences.
  session_.reset();
  config_.reset();
  ApiService::Hooks hooks;
  // The old session is gone by now; it held a reference to the client replaced here, which would
  // be left dangling.
  api_ = std::make_unique<ApiService>(*secure_, PanelApi::Options{}, std::move(hooks));
  session_ = std::make_unique<PanelSession>(*api_, *secure_, *prefs_, PanelSessionLinks{});
  // Address and token are loaded by separate calls, and the user info request at the end relies on
  // both.
  RunSync(api_->loadSavedApiBaseUrl());
  RunSync(session_->loadSavedToken());
  EXPECT_EQ(api_->apiBaseUrl(), base);
  EXPECT_EQ(api_->token(), "tok-1");
  EXPECT_TRUE(UserInfo());
}

// Runs every PanelSessionTest once for each panel kind. The names from the function end the test
// names, so a failure shows which kind it belongs to.
INSTANTIATE_TEST_SUITE_P(BothPanels, PanelSessionTest,
                         ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel), [](const auto& info) {
                           return info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel";
                         });

TEST(SessionInvalid, TextsThatMeanTheSessionIsGone) {
  const auto& l10n = AppLocalizations::of();
  // The rows cover fixed marks, a localized text and the expired-token scan. "token was refreshed"
  // begins like a match, but the next word is neither "is" nor "expired".
  struct Case {
    std::string text;
    bool gone;
  } cases[] = {
      {"Token   IS expired", true}, {"token expired", true},        {"x statusCode: 403 y", true},
      {"用户未登录", true},         {"Unauthorized", true},         {l10n.loginStatusExpired(), true},
      {"HTTP 500", false},          {"token was refreshed", false}, {"Incorrect email or password", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSessionInvalidApiError(ui::Error::State(c.text)), c.gone) << c.text;
}

// The first form of the expired-token check, the reference the hand-written one is held to.
bool ExpressionFindsExpiredToken(const std::string& text) {
  // Static, so the expression is compiled once and not for each of the thousands of texts below.
  static const std::regex expired("token\\s+(is\\s+)?expired", std::regex::icase);
  return std::regex_search(text, expired);
}

// "token ... expired" in any case, with any white space, as the regular expression found it;
// the texts hold none of the other marks, so the answer is the check's alone.
TEST(SessionInvalid, TheExpiredTokenIsFoundAsTheExpressionFoundIt) {
  // No word boundaries are asked for, so "expiredness" and "令牌token" match, but white space
  // between the words is required, so "tokenexpired" does not. The no-break space U+00A0 is no
  // ASCII white space and does not separate them either.
  const struct {
    std::string text;
    bool gone;
  } cases[] = {
      {"", false},
      {"token expired", true},
      {"TOKEN IS EXPIRED", true},
      {"ToKeN\t\n iS\r\v\fExPiReD!", true},
      {"error: the token is expired (code 7)", true},
      {"mytokenexpired", false},
      {"token  expiredness", true},
      {"tokenexpired", false},
      {"token isexpired", false},
      {"token is  is expired", false},
      {"token is", false},
      {"token tokens expired", false},
      {"token token expired", true},
      {"token\u00a0expired", false},
      {"令牌 token 已 expired", false},
      {"令牌token expired过期", true},
      {"token is expire", false},
      {"tok en expired", false},
  };
  // Both checks are held to the table, so a wrong expectation cannot pass just because the two
  // agree with each other.
  for (const auto& c : cases) {
    EXPECT_EQ(isSessionInvalidApiError(ui::Error::State(c.text)), c.gone) << c.text;
    EXPECT_EQ(ExpressionFindsExpiredToken(c.text), c.gone) << "the expression, for " << c.text;
  }
  // Fragments are included so that words also arise by joining: "tok" and "en" make "token",
  // "expire" and "d" make "expired". "\xC2\xA0" is the no-break space in UTF-8.
  static const char* kPieces[] = {"token",  "TOKEN", "Token", "tok", "en", "is", "IS", "iS", "expired", "EXPIRED",
                                  "expire", "d",     " ",     "  ",  "\t", "\n", "\r", "x",  "令牌",    "\xC2\xA0"};
  // The fixed seed gives the same texts on every run with the same standard library, so a mismatch
  // can be repeated.
  std::mt19937 random(33);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1), count(1, 12);
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // Joins 1 to 12 pieces, short enough for the expression's recursion.
    for (size_t n = count(random); n > 0; --n) text += kPieces[piece(random)];
    // Stops at the first mismatch and prints the text that caused it.
    ASSERT_EQ(isSessionInvalidApiError(ui::Error::State(text)), ExpressionFindsExpiredToken(text)) << text;
  }
}

// A panel's error text of 64 KiB (a page of white space between the words): the expression
// recursed once a character and exhausted the stack.
TEST(SessionInvalid, AnErrorTextOf64KiBIsRead) {
  const std::string blanks(64 * 1024, ' ');
  // Nine bytes a round, so 7,282 rounds give 65,538 bytes. Every "token is " is a start that fails
  // at the following "token"; with "expired" appended, only the last one matches.
  std::string tokens;
  while (tokens.size() < 64 * 1024) tokens += "token is ";
  const struct {
    std::string text;
    bool gone;
  } cases[] = {
      {"token" + blanks + "expired", true},
      {"Token" + blanks + "IS" + blanks + "expired", true},
      {"token" + blanks, false},
      {tokens, false},
      {tokens + "expired", true},
  };
  // Prints the length on a failure, as the texts themselves run to 64 KiB and more.
  for (const auto& c : cases) EXPECT_EQ(isSessionInvalidApiError(ui::Error::State(c.text)), c.gone) << c.text.size();
}

}  // namespace
}  // namespace zelk::app
