// The registration and password reset pages as a visitor reaches and uses them: through the
// sign-in page's buttons in the window's router, typed at and pressed through the X server,
// against the tests' own panel of both kinds. The pictures are kept under shots/.
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "app/common/crypto/crypto.h"
#include "app/pages/auth_page_colors.h"
#include "app/pages/login_page.h"
#include "app/pages/register_page.h"
#include "app/pages/reset_password_page.h"

// Last: it brings Xlib's macros.
#include "app/pages/page_window_testing.h"

namespace zelk::app::pages {
namespace {

using app::testing::TestPanel;
using testing::Draw;
using testing::Shows;
using testing::WaitUntil;
using ui::Json;

// A 120 x 48 picture of one colour.
constexpr const char* kCaptchaPng =
    "iVBORw0KGgoAAAANSUhEUgAAAHgAAAAwCAIAAABVDSmEAAAAW0lEQVR42u3QMQ0AAAgDsCmZf1GIwQUHaVIFzbQciALRohEtWrQF0aIRLVq0BdGiES"
    "1aNKJFI1q0aESLRrRo0YgWjWjRohEtGtGiRSNaNKJFi0a0aESLFo3oDxZnn51pee8NWgAAAABJRU5ErkJggg==";

// The page the router shows for "/home" here: the home shell is another test's.
class HomeStandIn : public Page {
 public:
  Gtk::Widget& widget() override { return box_; }

 private:
  Gtk::Box box_;
};

class AuthPagesTest : public testing::PageWindowTest {
 protected:
  void SetUp() override {
    PageWindowTest::SetUp();
    router_ = std::make_unique<PageRouter>();
    PageRouter* router = router_.get();
    router_->define("/login", [this, router] {
      return std::make_unique<LoginPage>(
          store_, *account_, [router] { router->replace("/home"); },
          [router](std::string route) { router->push(std::move(route)); });
    });
    router_->define("/register", [this, router] {
      return std::make_unique<RegisterPage>(
          store_, *account_, [router] { router->replace("/home"); }, [router] { router->pop(); });
    });
    router_->define("/reset_password", [this, router] {
      return std::make_unique<ResetPasswordPage>(store_, *account_, [router] { router->pop(); });
    });
    router_->define("/home", [] { return std::make_unique<HomeStandIn>(); });
  }
  void TearDown() override {
    window_->unset_child();
    router_.reset();
    PageWindowTest::TearDown();
  }
  // The sign-in page in the window, then the page one of its buttons opens.
  LoginPage& ShowSignIn() {
    router_->replace("/login");
    Show(router_->widget());
    EXPECT_TRUE(WaitUntil([&] { return router_->current() == "/login"; }));
    return *dynamic_cast<LoginPage*>(router_->page());
  }
  template <class P>
  P& Open(Gtk::Button& button, const std::string& route) {
    PressOn(button);
    EXPECT_TRUE(WaitUntil([&] { return router_->current() == route; })) << route;
    EXPECT_EQ(router_->depth(), 2u) << "over the sign-in page";
    auto* page = dynamic_cast<P*>(router_->page());
    EXPECT_TRUE(page);
    return *page;
  }
  // A press into a field, then its text typed.
  void TypeInto(widgets::TextField& field, const std::string& text) {
    PressOn(field.entry());
    EXPECT_TRUE(WaitUntil([&] { return Focused(field.entry()); }));
    Type(text);
  }
  std::string Path(const char* v2board, const char* ppanel) const { return Ppanel() ? ppanel : v2board; }

  std::unique_ptr<PageRouter> router_;
};

// v2board asks for an e-mail code and an invitation; ppanel takes two domains only and shows
// its picture captcha. Empty fields are refused before any request, the code is sent and counted
// down, a refusal shows the panel's text, and the account made is signed in on to the home shell.
TEST_P(AuthPagesTest, TheRegistrationAsksWhatThePanelAsksAndSignsTheNewAccountIn) {
  const auto& l = AppLocalizations::of();
  {
    std::lock_guard lock(panel_->mu);
    panel_->email = "someone@else.org";
    if (Ppanel()) {
      panel_->registerCaptcha = true;
      panel_->captchaPng = ui::Base64Decode(kCaptchaPng).value();
      panel_->siteData = {
          {"site", Json::object()},
          {"auth", {{"email", {{"enable_domain_suffix", true}, {"domain_suffix_list", "a.com,b.org"}}}}},
          {"verify", {{"enable_register_verify", true}, {"captcha_type", "local"}}}};
    } else {
      panel_->requireEmailCode = panel_->requireInvite = true;
      panel_->commConfig = {{"is_email_verify", 1}, {"is_invite_force", 1}};
    }
  }
  Gdk::Display::get_default()->get_clipboard()->set_text("no invitation here");
  LoginPage& login = ShowSignIn();
  ASSERT_TRUE(login.registerButton().get_mapped()) << "the sign-in page offers the registration";
  RegisterPage& page = Open<RegisterPage>(login.registerButton(), "/register");
  ASSERT_TRUE(WaitUntil([&] { return !page.frame().loading(); }, 30000)) << "the panel's settings";
  ASSERT_FALSE(page.errorMessage()) << page.errorMessage().value_or("");
  EXPECT_EQ(page.codeRow() != nullptr, !Ppanel());
  EXPECT_EQ(page.whitelistField() != nullptr, Ppanel());
  EXPECT_EQ(page.captchaTile() != nullptr, Ppanel());
  const auto texts = testing::ShownTexts(page.widget());
  EXPECT_TRUE(Shows(texts, Ppanel() ? l.inviteCodeInput() : l.inviteCodeInputRequired()));
  EXPECT_TRUE(Shows(texts, l.createAccount()));
  if (Ppanel()) ASSERT_TRUE(WaitUntil([&] { return page.captchaTile()->hasImage(); }, 30000)) << "the panel's picture";

  // Nothing typed: every field says what it needs, nothing is sent.
  const size_t before = panel_->requests().size();
  PressOn(page.registerButton());
  EXPECT_EQ(page.emailField().error(), l.emailInput());
  EXPECT_EQ(page.passwordField().error(), l.pleaseInputPassword());
  if (Ppanel()) {
    EXPECT_EQ(page.captchaField()->error(), l.pleaseInputRegisterCaptcha());
  } else {
    EXPECT_EQ(page.inviteField().error(), l.inviteCodeInputRequiredDesc());
    EXPECT_EQ(page.codeRow()->field().error(), l.pleaseInputEmailCode());
  }
  EXPECT_EQ(panel_->requests().size(), before);
  (void)Draw(page.widget(), Ppanel() ? "register-ppanel-empty" : "register-v2board-empty");

  // The address: a whole one, or on ppanel the name alone with the domain picked.
  std::string address = "new.user@example.com";
  if (Ppanel()) {
    TypeInto(page.emailField(), "bob@");
    EXPECT_EQ(page.emailField().text(), "bob") << "the domain is not typed";
    // Nor pasted.
    Gdk::Display::get_default()->get_clipboard()->set_text("carl@evil.com");
    Chord(XK_Control_L, XK_a);
    Chord(XK_Control_L, XK_v);
    ASSERT_TRUE(WaitUntil([&] { return page.emailField().text() == "carl"; })) << page.emailField().text();
    WhitelistEmailField& whitelist = *page.whitelistField();
    EXPECT_EQ(whitelist.suffix(), "@a.com");
    PressOn(whitelist.suffixButton());
    ASSERT_TRUE(WaitUntil([&] { return whitelist.suffixMenu().get_mapped(); }));
    Gtk::Widget* other = ItemShowing(whitelist.suffixMenu(), "@b.org");
    ASSERT_TRUE(other);
    PressOn(*other);
    EXPECT_EQ(whitelist.suffix(), "@b.org");
    address = "carl@b.org";
  } else {
    TypeInto(page.emailField(), address);
  }
  TypeInto(page.passwordField(), "short");
  EXPECT_EQ(page.passwordField().error(), l.passwordInputMustBeAtLeast8Characters());
  Type("-pass1");
  EXPECT_FALSE(page.passwordField().error());
  if (!Ppanel()) {
    TypeInto(page.inviteField(), "INV-7");
    // The code: sent to the address, then counted down.
    PressOn(page.codeRow()->sendButton());
    ASSERT_TRUE(WaitUntil([&] { return panel_->count("/passport/comm/sendEmailVerify") == 1; }, 30000));
    EXPECT_EQ(panel_->fieldsTo("/passport/comm/sendEmailVerify")["email"], address);
    ASSERT_TRUE(WaitUntil([&] { return page.codeRow()->sendButton().get_label() == "60s"; }, 30000));
    EXPECT_FALSE(page.codeRow()->sendButton().get_sensitive());
    ASSERT_TRUE(WaitUntil([&] { return page.codeRow()->sendButton().get_label() == "59s"; }, 30000));
    TypeInto(page.codeRow()->field(), "000000");
  } else {
    TypeInto(*page.captchaField(), "0000");
  }
  // A refusal: the panel's text in the banner; on ppanel a new picture.
  const size_t captchas = panel_->count("/auth/captcha/generate");
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return page.errorMessage().has_value(); }, 30000));
  EXPECT_EQ(*page.errorMessage(), Ppanel() ? "Wrong captcha" : "Incorrect email code");
  EXPECT_EQ(router_->current(), "/register");
  if (Ppanel()) EXPECT_TRUE(WaitUntil([&] { return panel_->count("/auth/captcha/generate") == captchas + 1; }, 30000));
  (void)Draw(page.widget(), Ppanel() ? "register-ppanel-refused" : "register-v2board-refused");

  // Right this time.
  widgets::TextField& last = Ppanel() ? *page.captchaField() : page.codeRow()->field();
  last.entry().select_region(0, -1);
  PressOn(last.entry());
  Press(XK_End);
  for (int i = 0; i < 6; ++i) Press(XK_BackSpace);
  Type(Ppanel() ? panel_->captchaAnswer : panel_->emailCode);
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/home"; }, 30000)) << page.errorMessage().value_or("");
  EXPECT_EQ(router_->depth(), 1u) << "nothing below the home shell";
  auto fields = panel_->fieldsTo(Path("/passport/auth/register", "/auth/register"));
  EXPECT_EQ(fields["email"], address);
  EXPECT_EQ(fields["password"], "short-pass1");
  if (Ppanel()) {
    EXPECT_EQ(fields["captcha"], panel_->captchaAnswer);
    EXPECT_EQ(fields["captcha_id"], panel_->captchaId);
  } else {
    EXPECT_EQ(fields["invite_code"], "INV-7");
    EXPECT_EQ(fields["email_code"], panel_->emailCode);
  }
  EXPECT_TRUE(account_->signedIn()) << "signed in with the new account";
  EXPECT_EQ(ui::testing::RunSync(secure_->getString("email")).value().value_or(""), address);
}

// The reset from the sign-in page's forgot button: the code sent for a reset, the new password
// set (with the picture captcha a ppanel panel asks for), then back on the sign-in page as it was.
TEST_P(AuthPagesTest, AResetSetsTheNewPasswordAndReturnsToTheSignInPageAsItWas) {
  const auto& l = AppLocalizations::of();
  if (Ppanel()) {
    std::lock_guard lock(panel_->mu);
    panel_->captchaPng = ui::Base64Decode(kCaptchaPng).value();
    panel_->siteData = {{"site", Json::object()},
                        {"verify", {{"enable_reset_password_verify", true}, {"captcha_type", "local"}}}};
  }
  LoginPage& login = ShowSignIn();
  ASSERT_TRUE(WaitUntil([&] { return Focused(login.emailField().entry()); }));
  Type("kept@example.com");
  (void)Draw(login.widget(), Ppanel() ? "sign-in-links-ppanel" : "sign-in-links");
  ResetPasswordPage& page = Open<ResetPasswordPage>(login.forgotButton(), "/reset_password");
  ASSERT_TRUE(WaitUntil([&] { return page.settingsLoaded(); }, 30000));
  EXPECT_EQ(page.captchaRow().get_visible(), Ppanel());
  if (Ppanel()) ASSERT_TRUE(WaitUntil([&] { return page.captchaTile().hasImage(); }, 30000));
  // The code before an address: the banner says so, nothing is sent.
  PressOn(page.codeRow().sendButton());
  EXPECT_EQ(page.errorMessage(), l.pleaseInputEmail());
  TypeInto(page.emailField(), "user@example.com");
  PressOn(page.codeRow().sendButton());
  const std::string codePath = Path("/passport/comm/sendEmailVerify", "/common/send_code");
  ASSERT_TRUE(WaitUntil([&] { return panel_->count(codePath) == 1; }, 30000));
  if (Ppanel()) EXPECT_EQ(panel_->fieldsTo(codePath)["type"], "2") << "a code for a reset";
  EXPECT_FALSE(page.errorMessage());
  TypeInto(page.codeRow().field(), panel_->emailCode);
  Press(XK_Return);  // on to the new password
  ASSERT_TRUE(Focused(page.passwordField().entry()));
  Type("fresh-pass");
  if (Ppanel()) {
    Press(XK_Return);
    ASSERT_TRUE(Focused(page.captchaField().entry()));
    Type(panel_->captchaAnswer);
  }
  (void)Draw(page.widget(), Ppanel() ? "reset-ppanel" : "reset-v2board");
  Press(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/login"; }, 30000)) << page.errorMessage().value_or("");
  EXPECT_EQ(router_->depth(), 1u);
  {
    std::lock_guard lock(panel_->mu);
    EXPECT_EQ(panel_->password, "fresh-pass");
  }
  auto fields = panel_->fieldsTo(Path("/passport/auth/forget", "/auth/reset"));
  EXPECT_EQ(fields["email"], "user@example.com");
  if (Ppanel()) EXPECT_EQ(fields["captcha_id"], panel_->captchaId);
  auto* back = dynamic_cast<LoginPage*>(router_->page());
  ASSERT_EQ(back, &login) << "the same sign-in page";
  EXPECT_EQ(login.emailField().text(), "kept@example.com") << "what was typed stays";
  EXPECT_TRUE(login.widget().get_mapped());
}

// An invitation link on the clipboard fills the field; the back button and "Back to login" both
// close the page; a narrow window shows the form in the card under the band.
TEST_P(AuthPagesTest, ACopiedInvitationFillsTheFieldAndBothWaysBackCloseThePage) {
  Gdk::Display::get_default()->get_clipboard()->set_text("https://panel.example/#/register?code=CLIP9");
  LoginPage& login = ShowSignIn();
  RegisterPage& page = Open<RegisterPage>(login.registerButton(), "/register");
  ASSERT_TRUE(WaitUntil([&] { return !page.frame().loading(); }, 30000));
  ASSERT_TRUE(WaitUntil([&] { return page.inviteField().text() == "CLIP9"; }, 30000)) << "from the copied link";
  (void)Draw(page.widget(), Ppanel() ? "register-ppanel" : "register-v2board");
  PressOn(page.frame().backButton());
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/login"; }));
  store_.notifier(viewSizeProvider).setValue({400, 720});
  window_->set_default_size(400, 720);
  ASSERT_TRUE(WaitUntil(
      [&] { return login.mobileLayout() && login.widget().get_width() == 400 && login.forgotButton().get_mapped(); }));
  testing::Pump(100);
  ResetPasswordPage& reset = Open<ResetPasswordPage>(login.forgotButton(), "/reset_password");
  ASSERT_TRUE(WaitUntil([&] {
    graphene_rect_t r{};
    return reset.frame().mobileLayout() &&
           gtk_widget_compute_bounds(reset.frame().card().gobj(), GTK_WIDGET(reset.widget().gobj()), &r) &&
           r.size.width == 360;
  })) << "the card is 90 % of the width";
  testing::Pump(100);
  const testing::Picture pic = Draw(reset.widget(), "reset-narrow");
  const auto& scheme = widgets::Scheme();
  const auto band =
      testing::Rgb(HeaderBackground(HeaderSeed(scheme, store_.read(effectivePrimaryColorProvider)), scheme.dark));
  EXPECT_TRUE(testing::Near(pic.rgb(395, 10), band)) << "the band at the top";
  EXPECT_TRUE(testing::Near(pic.rgb(5, 715), {255, 255, 255})) << "the plain page under it";
  graphene_rect_t card{};
  ASSERT_TRUE(gtk_widget_compute_bounds(reset.frame().card().gobj(), GTK_WIDGET(reset.widget().gobj()), &card));
  EXPECT_TRUE(testing::Near(pic.rgb(200, static_cast<int>(card.origin.y) + 8), {255, 255, 255}))
      << "the white card over the band";
  PressOn(reset.backToLoginButton());
  ASSERT_TRUE(WaitUntil([&] { return router_->current() == "/login"; }));
  EXPECT_EQ(router_->depth(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AuthPagesTest, ::testing::Values(TestPanel::Kind::v2board, TestPanel::Kind::ppanel),
                         [](const auto& info) {
                           return std::string(info.param == TestPanel::Kind::v2board ? "v2board" : "ppanel");
                         });

TEST(InviteCodes, AreFoundInTheLinksQueryOrBehindItsHash) {
  const struct {
    const char* text;
    std::optional<std::string> code;
  } cases[] = {
      {"https://panel.example/#/register?code=AB12", "AB12"},
      {"https://panel.example/#/register?invite=CD34&x=1", "CD34"},
      {"https://panel.example/register?code=EF56#/top", "EF56"},
      {"https://panel.example/?invite=G%2078", "G 78"},
      {"https://panel.example/?code=", std::nullopt},
      {"just some text", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractInviteCode(c.text), c.code) << c.text;
}

// The first form of the address check, the reference the hand-written one is held to.
bool ExpressionTakesTheAddress(const std::string& text) {
  static const std::regex address("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$");
  return std::regex_match(text, address);
}

TEST(PlainEmailAddresses, AreTakenAsTheExpressionTookThem) {
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {"", false},         {"user@example.com", true}, {"First.Last+tag%x_y-z@mail-1.example.co.uk", true},
      {"a@b.cn", true},    {"a@b.c", false},           {"a@.cn", false},
      {"a@..cn", true},    {"a@-.cn", true},           {"a@b..cn", true},
      {"a@b.c1", false},   {"a@b.cn.", false},         {"a@bcn", false},
      {"@b.cn", false},    {"a@@b.cn", false},         {"a@b@c.cn", false},
      {"a b@c.cn", false}, {" a@b.cn", false},         {"a@b.cn ", false},
      {"a@b.cn\n", false}, {"a@b_c.cn", false},        {"用户@例子.中国", false},
      {"a@b.中国", false}, {"a@b.COM", true},          {std::string("a\0@b.cn", 7), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPlainEmailAddress(c.text), c.taken) << c.text;
    EXPECT_EQ(ExpressionTakesTheAddress(c.text), c.taken) << "the expression, for " << c.text;
  }
  static const char* kPieces[] = {"a", "Z", "9", ".", "-", "_", "%", "+", "@", "cn", "c", "1", " ", "中", "!", "\n"};
  std::mt19937 random(187);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1), count(1, 10);
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += kPieces[piece(random)];
    ASSERT_EQ(IsPlainEmailAddress(text), ExpressionTakesTheAddress(text)) << text;
  }
}

// A pasted field of 64 KiB is checked on every edit: the expression recursed once a character
// and exhausted the stack.
TEST(PlainEmailAddresses, AFieldOf64KiBIsChecked) {
  const std::string a(64 * 1024, 'a');
  EXPECT_TRUE(IsPlainEmailAddress(a + "@" + a + ".cn"));
  EXPECT_TRUE(IsPlainEmailAddress("a@b." + a));
  EXPECT_FALSE(IsPlainEmailAddress(a + "@" + a));
  EXPECT_FALSE(IsPlainEmailAddress(a + " "));
}

}  // namespace
}  // namespace zelk::app::pages
