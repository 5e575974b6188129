/*
 * Runs the sign-up page, from reading the panel's settings to the first sign-in. The constructor
 * shows a loading frame and starts two independent paths: InitConfig fetches the settings and
 * builds the form from them, and CheckClipboard looks for an invite code. They meet in
 * pending_invite_, which is filled in by whichever path finishes last. The settings decide which
 * optional fields exist, so their pointers stay null otherwise. Register validates, sends the
 * account and signs in, with registering_ keeping a second run out.
 */
#include "app/pages/register_page.h"

#include <gdkmm/clipboard.h>
#include <glib.h>

#include <algorithm>
#include <chrono>

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/panel/account_entry.h"
#include "app/panel/account_forms.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"

namespace zelk::app::pages {
namespace {

// Reads the invite code from a raw query such as "a=1&code=AB12". "code" goes before "invite", and
// the first one present ends the search even when empty, so "code=&invite=X" gives none. The value
// is copied before the table that owns it is released. A query that cannot be parsed gives none.
std::optional<std::string> CodeOfQuery(const std::string& query) {
  GHashTable* params = g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (!params) return std::nullopt;
  std::optional<std::string> code;
  for (const char* key : {"code", "invite"}) {
    if (const auto* value = static_cast<const char*>(g_hash_table_lookup(params, key))) {
      code = value;
      break;
    }
  }
  g_hash_table_unref(params);
  if (code && code->empty()) code.reset();
  return code;
}

}  // namespace

// Finds a code in a link whose query stands either after the '#', as single-page sites write it,
// or in the usual place. A '?' inside the fragment settles the matter: the ordinary query is then
// not looked at, even if the fragment holds no code.
std::optional<std::string> ExtractInviteCode(const std::string& text) {
  if (const size_t hash = text.find('#'); hash != std::string::npos) {
    // Takes the text between the first '#' and the next one. With no second '#', npos minus the
    // offset is still huge, and substr stops at the end. "x#/register?code=AB12" gives
    // "/register?code=AB12", and the same step at '?' gives "code=AB12".
    const std::string fragment = text.substr(hash + 1, text.find('#', hash + 1) - hash - 1);
    if (const size_t q = fragment.find('?'); q != std::string::npos) {
      return CodeOfQuery(fragment.substr(q + 1, fragment.find('?', q + 1) - q - 1));
    }
  }
  // The query is kept percent-encoded because CodeOfQuery decodes it after splitting; decoding
  // here would let an encoded '&' inside a value cut it in two. Text without a scheme is no
  // absolute URI, so ordinary clipboard text ends here with none.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr);
  if (!uri) return std::nullopt;
  std::optional<std::string> code;
  if (const char* query = g_uri_get_query(uri)) code = CodeOfQuery(query);
  g_uri_unref(uri);
  return code;
}

// Returns with the form not yet built: until InitConfig is through, the field pointers are null
// and the frame shows its loading state.
RegisterPage::RegisterPage(ui::store::Container& container, PanelAccount& account, std::function<void()> signedIn,
                           std::function<void()> back)
    : account_(account),
      signed_in_(std::move(signedIn)),
      back_(std::move(back)),
      frame_(container, "contact-new-symbolic", [this] { back_(); }) {
  const auto& l = AppLocalizations::of();
  frame_.setTexts(l.createAccount(), l.joinUs());
  frame_.setLoading(true);
  back_to_login_.set_label(l.backToLogin());
  back_to_login_.add_css_class("flat");
  back_to_login_.add_css_class("zk-auth-link");
  back_to_login_.signal_clicked().connect([this] { back_(); });
  scope_.Spawn(InitConfig());
  CheckClipboard();
}

ui::Task<void> RegisterPage::InitConfig() {
  const auto& l = AppLocalizations::of();
  // Starts as an empty object, so that the form is still built, beneath the error, when the host
  // is unknown or the settings cannot be read.
  ui::Json settings = ui::Json::object();
  if (ui::Trim(account_.api().apiBaseUrl().value_or("")).empty()) co_await account_.config().ensureOssConfigLoaded();
  // Asked a second time because the load above may have supplied the address; if it is still
  // blank, the host error is shown and no request is made.
  if (ui::Trim(account_.api().apiBaseUrl().value_or("")).empty()) {
    ShowError(account_.config().lastHostError().value_or(l.cannotConnectApiHost()));
  } else {
    auto read = co_await fetchEmailWhitelistConfig(account_.api(), account_.config());
    if (read) {
      settings = std::move(*read);
    } else {
      ShowError(FormatPanelError(read.error()));
    }
  }
  // The order matters: ApplySettings creates the fields, FillInvite writes into one of them, and
  // LoadCaptcha needs the provider and the tile.
  ApplySettings(settings);
  frame_.setLoading(false);
  if (pending_invite_) FillInvite();
  if (captcha_config_.provider == RegisterCaptchaProvider::localImage) scope_.Spawn(LoadCaptcha());
}

// Stores what the settings ask for and then builds the form. BuildForm reads these members to
// choose its fields, so it has to come last.
void RegisterPage::ApplySettings(const ui::Json& settings) {
  email_code_required_ = panelSettingIsOne(settings, "is_email_verify");
  invite_required_ = panelSettingIsOne(settings, "is_invite_force");
  captcha_config_ = resolveRegisterCaptcha(settings);
  token_.reset();
  suffixes_ = emailWhitelistOf(settings);
  BuildForm();
}

// Creates the fields in the order they appear. One of whitelist_ and email_ is made, never both;
// captcha_, tile_ and code_ exist just when the settings ask for them, and the other methods test
// these pointers or the matching setting before use.
void RegisterPage::BuildForm() {
  const auto& l = AppLocalizations::of();
  Gtk::Box& form = frame_.form();
  auto emailValidator = [this](const std::string& t) { return ValidateEmail(t); };
  Gtk::Entry* first = nullptr;
  if (!suffixes_.empty()) {
    whitelist_ = std::make_unique<WhitelistEmailField>(
        widgets::TextFieldOptions{.label = l.email(), .hint = l.emailInput(), .validator = emailValidator}, suffixes_);
    form.append(*whitelist_);
    first = &whitelist_->field().entry();
  } else {
    email_ = std::make_unique<widgets::TextField>(
        widgets::TextFieldOptions{.label = l.email(), .hint = l.pleaseInputFullEmail(), .validator = emailValidator});
    email_->entry().set_input_purpose(Gtk::InputPurpose::EMAIL);
    form.append(*email_);
    first = &email_->entry();
  }
  password_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = l.password(),
                                .hint = l.pleaseInputPassword(),
                                .obscure = true,
                                .validator = [](const std::string& t) -> std::optional<std::string> {
                                  if (t.empty()) return AppLocalizations::of().pleaseInputPassword();
                                  // Counts characters, not bytes: "pässwor" is 8 bytes but 7
                                  // characters, so it is refused.
                                  if (g_utf8_strlen(t.c_str(), -1) < 8)
                                    return AppLocalizations::of().passwordInputMustBeAtLeast8Characters();
                                  return std::nullopt;
                                }});
  AddVisibilityToggle(*password_);
  form.append(*password_);
  // A plain copy for the validator, which then does not depend on the page or on later changes of
  // the member.
  const bool required = invite_required_;
  invite_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = required ? l.inviteCodeInputRequired() : l.inviteCodeInput(),
                                .hint = required ? l.inviteCodeInputRequiredDesc() : l.inviteCodeInputDesc(),
                                .validator = [required](const std::string& t) -> std::optional<std::string> {
                                  if (required && t.empty())
                                    return AppLocalizations::of().inviteCodeInputRequiredDesc();
                                  return std::nullopt;
                                }});
  form.append(*invite_);
  // The order in which Enter moves through the entries. Optional fields are added as they are
  // created, so it matches the screen and the last entry is the one that submits.
  std::vector<Gtk::Entry*> order = {first, &password_->entry(), &invite_->entry()};
  if (captcha_config_.provider == RegisterCaptchaProvider::localImage) {
    auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    captcha_ = std::make_unique<widgets::TextField>(
        widgets::TextFieldOptions{.label = l.registerCaptcha(),
                                  .hint = l.registerCaptchaHint(),
                                  .validator = [](const std::string& t) -> std::optional<std::string> {
                                    if (ui::Trim(t).empty()) return AppLocalizations::of().pleaseInputRegisterCaptcha();
                                    return std::nullopt;
                                  }});
    captcha_->set_hexpand(true);
    tile_ = std::make_unique<CaptchaTile>();
    tile_->signal_clicked().connect([this] { scope_.Spawn(LoadCaptcha()); });
    row->append(*captcha_);
    row->append(*tile_);
    form.append(*row);
    order.push_back(&captcha_->entry());
  }
  if (email_code_required_) {
    // The address is worked out when the button is pressed, so it follows the text and suffix of
    // that moment. By then code_ is set, which it is not yet while this row is being constructed.
    code_ = std::make_unique<EmailCodeRow>(l.emailVerificationCode(), [this] {
      scope_.Spawn(SendEmailCode(account_.api(), *code_, frame_.banner(), ResolvedEmail(), /*forPasswordReset=*/false,
                                 AppLocalizations::of().emailInput()));
    });
    form.append(*code_);
    order.push_back(&code_->field().entry());
  }
  register_ = std::make_unique<AuthSubmitButton>(l.register_(), "contact-new-symbolic");
  register_->set_margin_top(8);
  register_->signal_clicked().connect([this] { scope_.Spawn(Register()); });
  form.append(*register_);
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  line->set_halign(Gtk::Align::CENTER);
  auto* already = Gtk::make_managed<Gtk::Label>(l.alreadyHaveAccount());
  already->add_css_class("zk-auth-line");
  line->append(*already);
  line->append(back_to_login_);
  form.append(*line);
  // Enter moves on through the fields; in the last one it registers.
  MoveOnWithEnter(std::move(order), [this] { scope_.Spawn(Register()); });
  if (!frame_.mobileLayout()) first->grab_focus();
}

// Needs a built form: without a whitelist it reads email_, which is null before that.
std::string RegisterPage::ResolvedEmail() const {
  return whitelist_ ? whitelist_->resolvedEmail() : ui::Trim(email_->text());
}

bool IsPlainEmailAddress(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto letterOrDigit = [&](char c) { return letter(c) || (c >= '0' && c <= '9'); };
  auto all = [](std::string_view s, auto in) { return std::all_of(s.begin(), s.end(), in); };
  const size_t at = text.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  const bool name = all(text.substr(0, at), [&](char c) {
    return letterOrDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
  });
  // The top-level domain has no dot, so it follows the last one.
  const std::string_view domain = text.substr(at + 1);
  const size_t dot = domain.rfind('.');
  // The npos test stands before the subtraction, which would otherwise work on a dot that was not
  // found.
  if (!name || dot == 0 || dot == std::string_view::npos || domain.size() - dot - 1 < 2) return false;
  return all(domain.substr(0, dot), [&](char c) { return letterOrDigit(c) || c == '.' || c == '-'; }) &&
         all(domain.substr(dot + 1), letter);
}

// Without a whitelist the whole address must be well formed. With one, just the name before the
// '@' has to be there, since the suffix comes from the field.
std::optional<std::string> RegisterPage::ValidateEmail(const std::string& value) const {
  const auto& l = AppLocalizations::of();
  if (value.empty()) return l.emailInput();
  if (suffixes_.empty()) {
    if (!IsPlainEmailAddress(value)) return l.pleaseInputEmail();
    return std::nullopt;
  }
  std::string name = ui::Trim(value);
  // whitelist_ is still null while its field is being constructed, so the first suffix stands in;
  // suffixes_ is not empty on this path.
  const std::string& suffix = whitelist_ ? whitelist_->suffix() : suffixes_.front();
  if (!suffix.empty() && name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  name = ui::Trim(name.substr(0, name.find('@')));
  if (name.empty()) return l.emailInput();
  return std::nullopt;
}

ui::Task<void> RegisterPage::LoadCaptcha() {
  if (captcha_config_.provider != RegisterCaptchaProvider::localImage) co_return;
  auto challenge = co_await fetchDaviveCaptchaGenerate(account_.api());
  if (!challenge) {
    ShowError(FormatPanelError(challenge.error()));  // the earlier picture stays
    co_return;
  }
  // Id and picture change together. When the request fails neither does, so the id that Register
  // sends still belongs to the picture on screen.
  captcha_id_ = challenge->id;
  if (tile_) tile_->setImage(challenge->image);
}

ui::Task<void> RegisterPage::Register() {
  // Both the button and Enter in the last field start this, so a second start during a run must
  // end here. A null register_ means that the form has not been built.
  if (registering_ || !register_) co_return;
  const auto& l = AppLocalizations::of();
  // validate() stands to the left of && on purpose: each field is checked and can show its own
  // error. With `valid` first, checking would stop at the first bad field.
  bool valid = emailField().validate();
  valid = password_->validate() && valid;
  valid = invite_->validate() && valid;
  if (captcha_) valid = captcha_->validate() && valid;
  if (code_) valid = code_->field().validate() && valid;
  if (!valid) co_return;
  const bool local = captcha_config_.provider == RegisterCaptchaProvider::localImage;
  // Checks again what the request cannot do without, and reports the first gap in the banner. The
  // last case is one no field can catch: the captcha text is there, but no picture has ever
  // loaded, so there is no id to send.
  std::optional<std::string> refusal;
  if (email_code_required_ && code_->field().text().empty()) {
    refusal = l.pleaseInputEmailCode();
  } else if (invite_required_ && invite_->text().empty()) {
    refusal = l.inviteCodeInputRequiredDesc();
  } else if (local && ui::Trim(captcha_->text()).empty()) {
    refusal = l.pleaseInputRegisterCaptcha();
  } else if (local && captcha_id_.value_or("").empty()) {
    refusal = l.captchaLoadFailedRefresh();
  }
  if (refusal) {
    ShowError(refusal);
    co_return;
  }
  // Set before the first wait. Each way out from here on must clear both the flag and the button's
  // busy state, or the form could not be sent again.
  registering_ = true;
  register_->setBusy(true);
  ShowError(std::nullopt);
  const std::string token = ui::Trim(token_.value_or(""));
  if (captcha_config_.needsToken() && token.empty()) {
    // The Turnstile and reCAPTCHA checks run in a web view, which this build has none of.
    ShowError(l.securityVerificationRequired());
    registering_ = false;
    register_->setBusy(false);
    co_return;
  }
  const bool ppanel = account_.api().isDavive();
  // Copies taken before the request, so that the credentials stored and the sign-in use what was
  // registered, even if the fields are edited in the meantime.
  const std::string email = ResolvedEmail(), password = password_->text();
  RegisterInput input{.email = email, .password = password, .inviteCode = invite_->text()};
  if (email_code_required_) input.emailCode = code_->field().text();
  if (local) {
    input.captcha = ui::Trim(captcha_->text());
    input.captchaId = captcha_id_;
  }
  if (!token.empty()) (ppanel ? input.token : input.v2boardCheck) = token;
  auto registered = co_await registerAccount(account_.api(), std::move(input));
  if (!registered) {
    ShowError(FormatPanelError(registered.error()));
    // A refused attempt uses up its proof: the token is dropped, and a new picture with a new id
    // is fetched before the button is released, so the next try does not send the old id.
    if (captcha_config_.needsToken()) token_.reset();
    if (local) co_await LoadCaptcha();
    registering_ = false;
    register_->setBusy(false);
    co_return;
  }
  co_await account_.rememberCredentials(email, password);
  // The account exists now; a failed sign-in leaves the visitor here to sign in by hand.
  auto signedIn = co_await account_.signIn(LoginInput{email, password, "", "", ""});
  registering_ = false;
  register_->setBusy(false);
  if (!signedIn) {
    ShowError(FormatPanelError(signedIn.error()));
    co_return;
  }
  // Comes last, after the busy state is cleared, so nothing here touches the page once the
  // callback has moved on from it.
  signed_in_();
}

// Offers an invite code from the clipboard. An unreadable clipboard is logged at debug level and
// otherwise ignored, as the page works without it.
void RegisterPage::CheckClipboard() {
  auto clipboard =
      Gdk::Display::get_default() ? Gdk::Display::get_default()->get_clipboard() : Glib::RefPtr<Gdk::Clipboard>();
  if (!clipboard) return;
  std::weak_ptr<bool> alive = alive_;
  // The read may finish after the page is gone, so the weak pointer is tested before any member is
  // used. The callback also holds the clipboard, which it needs to finish the read.
  clipboard->read_text_async([this, alive, clipboard](Glib::RefPtr<Gio::AsyncResult>& result) {
    std::string text;
    try {
      text = ui::Trim(std::string(clipboard->read_text_finish(result)));
    } catch (const Glib::Error& e) {
      ui::commonPrint().log("clipboard check failed: " + std::string(e.what()), ui::PrintLevel::debug);
      return;
    }
    if (alive.expired() || text.empty()) return;
    auto code = ExtractInviteCode(text);
    if (!code) return;
    // Page and code are passed as parameters, which live in the coroutine's frame; captures of
    // this temporary lambda would be gone after the delay.
    scope_.Spawn([](RegisterPage* self, std::string code) -> ui::Task<void> {
      co_await ui::Delay(std::chrono::milliseconds(500));
      self->pending_invite_ = std::move(code);
      if (self->invite_) self->FillInvite();  // else the form does once it is built
    }(this, *code));
  });
}

// Needs invite_ to exist; both callers make sure of that. The pending code is cleared first, so it
// is offered once, and text the visitor has already typed is never overwritten.
void RegisterPage::FillInvite() {
  const std::string code = pending_invite_.value_or("");
  pending_invite_.reset();
  if (code.empty() || !ui::Trim(invite_->text()).empty()) return;
  invite_->entry().set_text(code);
  globalState().showNotifier(AppLocalizations::of().inviteCodeAutoFilled() + ": " + code);
}

}  // namespace zelk::app::pages
