/*
 * Builds one sign-in form, shows it in a wide or a narrow frame, probes the panel host and sends
 * the sign-in. The constructor creates the widgets first, then subscribes to layout and language,
 * then starts LoadConfig; a successful probe leads to LoadCaptchaOptions and LoadCaptcha, which
 * leave the options and the challenge id that Login reads. A failed probe that was not silent goes
 * to ScheduleRetry, whose countdown calls LoadConfig again until the retry limit. The loading,
 * failure and countdown fields are drawn together by ShowChip, so code that changes them calls it
 * afterwards. The asynchronous work runs as coroutines in the page's task scope, and other
 * handlers can run at each suspension, hence the flags and the generation counter.
 */
#include "app/pages/login_page.h"

#include <gdkmm/texture.h>
#include <glibmm/bytes.h>
#include <glibmm/main.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/auth_form_kit.h"
#include "app/pages/auth_page_colors.h"
#include "app/pages/auth_page_frame.h"
#include "app/pages/page_style.h"
#include "app/providers/app_state.h"
#include "app/providers/remote_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::pages {
namespace {

// Text without a line break comes back whole, since find then gives npos and substr takes
// everything: "refused\nat x" gives "refused", "refused" stays as it is.
std::string FirstLine(const std::string& text) { return ui::Trim(text.substr(0, text.find('\n'))); }

// Worked out on the first call and kept for the life of the process, so both footers show the same
// year. tm_year counts from 1900: 125 gives 2025.
int CurrentYear() {
  static const int year = [] {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local.tm_year + 1900;
  }();
  return year;
}

}  // namespace

// The order of the body matters: the form and both frames must exist, and the toolbar too, before
// the layout subscription runs ApplyLayout at once.
LoginPage::LoginPage(ui::store::Container& container, PanelAccount& account, std::function<void()> signedIn,
                     std::function<void(std::string)> open)
    : account_(account),
      signed_in_(std::move(signedIn)),
      open_(std::move(open)),
      busy_(widgets::LoadingIndicatorVariant::defaultStyle),
      retry_busy_(widgets::LoadingIndicatorVariant::defaultStyle) {
  InstallAuthPageCss();
  root_.add_css_class("zk-login");
  // Split 4 to 6 by width.
  row_.set_column_homogeneous(true);
  BuildLeft();
  BuildForm();
  BuildMobile();
  toolbar_ = std::make_unique<LoginToolbar>(container);
  root_.add_overlay(*toolbar_);
  // The layout follows the window's width.
  backdrop_.followPrimaryColour(container);
  // Fires during the subscription itself, which gives root_ its first child; ApplyLayout also
  // calls toolbar_, so this must stay below the toolbar's creation.
  layout_sub_ = container.listen(
      isMobileViewProvider, [this](const bool*, const bool& mobile) { ApplyLayout(mobile); },
      /*fire_immediately=*/true);
  // The status chip at the top right: the countdown of the automatic retry and the retry
  // button, while the remote configuration loads or failed.
  retry_.add_css_class("zk-login-retry");
  retry_.set_icon_name("view-refresh-symbolic");
  widgets::SetAccessibleName(retry_, AppLocalizations::of().tryAgainGetConfig());
  retry_.signal_clicked().connect([this] {
    // A probe is already running, and its result will redraw the chip; a second one would compete
    // with it for the same state.
    if (config_loading_) return;
    // Ends the countdown at the click, so it cannot start a probe of its own beside the manual
    // one.
    if (auto_retry_) CancelAutoRetry();
    scope_.Spawn(LoadConfig(/*manual=*/true, /*silent=*/false));
  });
  countdown_label_.add_css_class("zk-login-countdown");
  chip_.set_spacing(8);
  chip_.append(retry_busy_);
  chip_.append(countdown_label_);
  chip_.append(retry_);
  chip_.set_halign(Gtk::Align::END);
  chip_.set_valign(Gtk::Align::START);
  chip_.set_margin(16);
  root_.add_overlay(chip_);
  ShowChip();
  locale_sub_ = container.listen(
      loadedLocaleProvider, [this](const std::optional<std::string>* previous, const std::optional<std::string>& next) {
        // Reacts to a real change of language alone; the texts were already set by the Build
        // methods when there is no previous value.
        if (previous && *previous != next) RefreshTexts();
      });

  // The page is passed as a parameter and not captured: parameters are copied into the coroutine's
  // frame, while captures live in the lambda object, which is gone after this statement although
  // the coroutine may still be suspended.
  scope_.Spawn([](LoginPage* self) -> ui::Task<void> {
    auto [email, password] = co_await self->account_.rememberedCredentials();
    // The user may have started typing while the credentials were read, so a field is filled only
    // if it is still empty, each one judged by itself.
    if (self->email_->text().empty()) self->email_->entry().set_text(email);
    if (self->password_->text().empty()) self->password_->entry().set_text(password);
  }(this));
  // The first probe is silent: a failure shows the retry button but no banner, and starts no
  // countdown.
  scope_.Spawn(LoadConfig(/*manual=*/false, /*silent=*/true));
}

void LoginPage::BuildLeft() {
  const auto& l = AppLocalizations::of();
  left_.add_css_class("zk-login-left");
  left_.set_hexpand(true);
  auto* brand = Gtk::make_managed<Gtk::Label>("Zelk云");
  brand->add_css_class("zk-login-brand");
  tag_.set_text(l.joinUs());
  tag_.add_css_class("zk-login-tag");
  tag_.set_wrap(true);
  tag_.set_justify(Gtk::Justification::CENTER);
  tag_.set_max_width_chars(24);
  auto* centre = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  centre->set_vexpand(true);
  centre->set_valign(Gtk::Align::CENTER);
  centre->set_margin_start(24);
  centre->set_margin_end(24);
  centre->append(*brand);
  centre->append(tag_);
  auto* footer = Gtk::make_managed<Gtk::Label>("© " + std::to_string(CurrentYear()) + " Zelk云");
  footer->add_css_class("zk-login-footer");
  footer->set_margin_bottom(24);
  left_.append(*centre);
  left_.append(*footer);
  // Columns 0 to 3 of ten equal ones; the form takes 4 to 9. At a width of 1000 that is 400 to
  // 600, which holds only while the columns are homogeneous.
  row_.attach(left_, 0, 0, 4, 1);
}

// Builds the form in column_, the one box that ApplyLayout later moves between the wide and the
// narrow frame. Here it starts in right_, which is why ApplyLayout checks for that parent.
void LoginPage::BuildForm() {
  const auto& l = AppLocalizations::of();
  right_.set_hexpand(true);
  right_.set_valign(Gtk::Align::FILL);
  column_.set_spacing(16);
  column_.set_valign(Gtk::Align::CENTER);
  column_.set_vexpand(true);
  column_.set_halign(Gtk::Align::FILL);
  column_.set_margin_start(32);
  column_.set_margin_end(32);
  column_.set_size_request(-1, -1);
  title_.set_text(l.login());
  title_.add_css_class("zk-login-title");
  title_.set_halign(Gtk::Align::START);
  subtitle_.set_text(l.welcomeBackPleaseLoginYourAccount());
  subtitle_.add_css_class("zk-login-subtitle");
  subtitle_.set_halign(Gtk::Align::START);
  subtitle_.set_wrap(true);
  subtitle_.set_xalign(0);
  column_.append(title_);
  column_.append(subtitle_);

  banner_.add_css_class("zk-login-banner");
  banner_.set_spacing(8);
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("dialog-error-symbolic");
  banner_.append(*icon);
  banner_text_.set_wrap(true);
  banner_text_.set_xalign(0);
  banner_text_.set_hexpand(true);
  banner_text_.set_selectable(false);
  banner_.append(banner_text_);
  banner_.set_visible(false);
  column_.append(banner_);

  email_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = l.email(),
                                .hint = l.pleaseInputYourEmail(),
                                .validator = [](const std::string& t) -> std::optional<std::string> {
                                  // Asks for the catalogue at validation time instead of capturing
                                  // l, so the message is in the language then in use and the
                                  // stored lambda holds no reference to a local.
                                  if (t.empty()) return AppLocalizations::of().pleaseInputEmail();
                                  return std::nullopt;
                                }});
  email_->entry().set_input_purpose(Gtk::InputPurpose::EMAIL);
  widgets::SetAccessibleName(email_->entry(), l.email());
  password_ = std::make_unique<widgets::TextField>(widgets::TextFieldOptions{
      .label = l.password(), .obscure = true, .validator = [](const std::string& t) -> std::optional<std::string> {
        if (t.empty()) return AppLocalizations::of().pleaseInputPassword();
        return std::nullopt;
      }});
  widgets::SetAccessibleName(password_->entry(), l.password());
  column_.append(*email_);
  column_.append(*password_);

  captcha_ = std::make_unique<widgets::TextField>(
      widgets::TextFieldOptions{.label = l.authCaptcha(),
                                .hint = l.authCaptchaHint(),
                                .validator = [](const std::string& t) -> std::optional<std::string> {
                                  if (ui::Trim(t).empty()) return AppLocalizations::of().pleaseInputAuthCaptcha();
                                  return std::nullopt;
                                }});
  widgets::SetAccessibleName(captcha_->entry(), l.authCaptcha());
  captcha_->set_hexpand(true);
  captcha_row_.set_spacing(12);
  captcha_row_.append(*captcha_);
  captcha_picture_.set_size_request(120, 48);
  captcha_picture_.set_content_fit(Gtk::ContentFit::FILL);
  captcha_tile_.set_child(captcha_picture_);
  captcha_tile_.add_css_class("zk-captcha-tile");
  captcha_tile_.set_valign(Gtk::Align::START);
  captcha_tile_.set_size_request(120, 56);
  widgets::SetAccessibleName(captcha_tile_, l.captchaLoadFailedRefresh());
  // The picture is itself the reload button: a click fetches a new challenge.
  captcha_tile_.signal_clicked().connect([this] { scope_.Spawn(LoadCaptcha()); });
  captcha_row_.append(captcha_tile_);
  // Hidden until LoadCaptchaOptions learns that the panel wants a picture captcha.
  captcha_row_.set_visible(false);
  column_.append(captcha_row_);

  sign_in_.add_css_class("zk-login-button");
  sign_in_content_.set_spacing(8);
  sign_in_content_.set_halign(Gtk::Align::CENTER);
  auto* signInIcon = Gtk::make_managed<Gtk::Image>();
  signInIcon->set_from_icon_name("go-next-symbolic");
  sign_in_label_.set_text(l.login());
  sign_in_content_.append(busy_);
  sign_in_content_.append(sign_in_label_);
  sign_in_content_.append(*signInIcon);
  busy_.set_visible(false);
  sign_in_.set_child(sign_in_content_);
  sign_in_.set_margin_top(8);
  widgets::SetAccessibleName(sign_in_, l.login());
  // The button and the Enter key both start Login, so the guard against a double start sits in
  // Login and not here.
  sign_in_.signal_clicked().connect([this] { scope_.Spawn(Login()); });
  column_.append(sign_in_);

  // The registration and password reset pages, opened over this one.
  auto link = [this](Gtk::Button& button, const char* icon, const char* route) {
    auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    auto* image = Gtk::make_managed<Gtk::Image>();
    image->set_from_icon_name(icon);
    face->append(*image);
    // Left without text and appended last: RelabelLinks finds the label as the last child of this
    // box and fills it in.
    face->append(*Gtk::make_managed<Gtk::Label>());
    button.set_child(*face);
    button.add_css_class("flat");
    button.add_css_class("zk-auth-link");
    // route is copied as a bare pointer, which stays valid because both callers pass string
    // literals.
    button.signal_clicked().connect([this, route] {
      if (open_) open_(route);
    });
  };
  link(register_, "contact-new-symbolic", "/register");
  link(forgot_, "dialog-question-symbolic", "/reset_password");
  forgot_.set_hexpand(true);
  forgot_.set_halign(Gtk::Align::END);
  links_.append(register_);
  links_.append(forgot_);
  // Without a handler to open the other pages the links would do nothing, so they are hidden.
  links_.set_visible(static_cast<bool>(open_));
  column_.append(links_);
  // Must follow both link calls, since it reaches into the children they set.
  RelabelLinks();

  // Enter moves from the e-mail to the password; in the last field it signs in.
  email_->entry().signal_activate().connect([this] { password_->entry().grab_focus(); });
  password_->entry().signal_activate().connect([this] {
    // The visible captcha row decides which field is the last: with it Enter moves on to the
    // answer, without it Enter signs in.
    if (captcha_row_.get_visible()) {
      captcha_->entry().grab_focus();
    } else {
      scope_.Spawn(Login());
    }
  });
  captcha_->entry().signal_activate().connect([this] { scope_.Spawn(Login()); });

  right_.append(column_);
  row_.attach(right_, 4, 0, 6, 1);
  // The form's column centred in the right part.
  column_.set_halign(Gtk::Align::FILL);
  // The e-mail field takes the keyboard once the page is shown.
  email_->entry().signal_map().connect([this] { email_->entry().grab_focus(); });
}

// Prepares the narrow frame with an empty card_; the form joins it when ApplyLayout(true) runs.
// The backdrop is the overlay's child and the scrolled column lies over it, so the form scrolls
// while the band stays in place.
void LoginPage::BuildMobile() {
  mobile_.set_child(backdrop_);
  mobile_column_.set_halign(Gtk::Align::CENTER);
  mobile_column_.set_margin_top(56);
  mobile_column_.set_margin_bottom(24);
  auto* brand = Gtk::make_managed<Gtk::Label>("Zelk云");
  brand->add_css_class("zk-login-mobile-brand");
  mobile_column_.append(*brand);
  mobile_tag_.set_text(AppLocalizations::of().joinUs());
  mobile_tag_.add_css_class("zk-login-mobile-tag");
  mobile_tag_.set_wrap(true);
  mobile_tag_.set_justify(Gtk::Justification::CENTER);
  mobile_tag_.set_margin_top(6);
  mobile_tag_.set_margin_start(24);
  mobile_tag_.set_margin_end(24);
  mobile_column_.append(mobile_tag_);
  card_.add_css_class("zk-login-card");
  card_.set_margin_top(20);
  card_.set_halign(Gtk::Align::CENTER);
  mobile_column_.append(card_);
  auto* footer = Gtk::make_managed<Gtk::Label>("© " + std::to_string(CurrentYear()) + " Zelk云");
  footer->add_css_class("zk-login-mobile-footer");
  footer->set_margin_top(16);
  mobile_column_.append(*footer);
  // With no horizontal scrolling the column's minimum width becomes the window's; what does not
  // fit in height scrolls.
  mobile_scroll_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  mobile_scroll_.set_child(mobile_column_);
  mobile_.add_overlay(mobile_scroll_);
  backdrop_.sizeCard(card_);
}

// Moves the single form instead of keeping two, so typed text, errors and the captcha survive a
// resize.
void LoginPage::ApplyLayout(bool mobile) {
  // mobile_layout_ starts as false, so a wide first call looks unchanged; the check for a child
  // lets that call through to fill root_.
  if (mobile == mobile_layout_ && root_.get_child()) return;
  mobile_layout_ = mobile;
  // A GTK widget has one parent at a time, so the column must leave the old box before it is
  // appended to the new one. It is a member and not a managed widget, so removal does not destroy
  // it.
  if (column_.get_parent() == &right_) right_.remove(column_);
  if (column_.get_parent() == &card_) card_.remove(column_);
  AlignAuthColumn(column_, title_, subtitle_, mobile);
  column_.set_vexpand(!mobile);
  if (mobile) {
    card_.append(column_);
    root_.set_child(mobile_);
  } else {
    right_.append(column_);
    root_.set_child(row_);
  }
  toolbar_->setPc(!mobile);
}

// Sets again the texts that were fixed when the page was built; the validators need no update, as
// they look up the catalogue themselves. ShowChip comes last to put a running countdown into the
// new language.
void LoginPage::RefreshTexts() {
  const auto& l = AppLocalizations::of();
  tag_.set_text(l.joinUs());
  mobile_tag_.set_text(l.joinUs());
  title_.set_text(l.login());
  subtitle_.set_text(l.welcomeBackPleaseLoginYourAccount());
  email_->relabel(l.email(), l.pleaseInputYourEmail());
  password_->relabel(l.password(), std::nullopt);
  captcha_->relabel(l.authCaptcha(), l.authCaptchaHint());
  widgets::SetAccessibleName(captcha_tile_, l.captchaLoadFailedRefresh());
  sign_in_label_.set_text(l.login());
  widgets::SetAccessibleName(sign_in_, l.login());
  widgets::SetAccessibleName(retry_, l.tryAgainGetConfig());
  RelabelLinks();
  ShowChip();
}

void LoginPage::RelabelLinks() {
  const auto& l = AppLocalizations::of();
  for (auto [button, text] : {std::pair{&register_, l.registerAccount()}, std::pair{&forgot_, l.forgotPassword()}}) {
    // The cast is unchecked and relies on the order in which BuildForm fills the link: image
    // first, label last. Another widget appended after the label would break it.
    static_cast<Gtk::Label*>(button->get_child()->get_last_child())->set_text(text);
    widgets::SetAccessibleName(*button, text);
  }
}

// Shows the message in the banner, or hides the banner for no message or a blank one. error_ keeps
// the same value, because ScheduleRetry later adds a line to it.
void LoginPage::ShowError(std::optional<std::string> message) {
  if (message && ui::Trim(*message).empty()) message.reset();
  error_ = message;
  banner_.set_visible(message.has_value());
  banner_text_.set_text(message.value_or(""));
  if (message) ui::commonPrint().log("sign-in page: " + *message);
}

// The row's visibility also serves as the flag for "an answer is needed": Login validates the
// field and Enter stops at it only while the row shows.
void LoginPage::ShowCaptcha(bool required) {
  captcha_row_.set_visible(required);
  password_->entry().set_activates_default(false);
}

// Every way out of Login after this was switched on must switch it off again, or the button stays
// disabled and later attempts return at once.
void LoginPage::SetSigningIn(bool on) {
  signing_in_ = on;
  busy_.set_visible(on);
  sign_in_.set_sensitive(!on);
}

void LoginPage::SetConfigState(bool loading, bool failed) {
  config_loading_ = loading;
  config_failed_ = failed;
  ShowChip();
}

// Derives the whole chip from the state fields, so it can be called at any time and in any order.
// First load: ring alone. Failed: retry button. Loading after a failure: the button stays but is
// disabled.
void LoginPage::ShowChip() {
  const auto& l = AppLocalizations::of();
  chip_.set_visible(config_loading_ || config_failed_);
  retry_.set_visible(config_failed_);
  retry_busy_.set_visible(config_loading_ && !config_failed_);  // a first load: only the ring
  retry_.set_sensitive(!config_loading_);
  retry_.set_tooltip_text(auto_retry_ ? l.cancelAutoRetryAndRetryNow() : l.tryAgainGetConfig());
  const bool counting = auto_retry_ && countdown_;
  countdown_label_.set_visible(counting);
  if (counting)
    countdown_label_.set_text(l.pleaseWaitSeconds(*countdown_) + " · " + l.retryWithCount(retry_count_, kMaxRetries));
}

// Raises the generation instead of stopping the countdown's coroutine, which sees the new number
// at its next one-second wake-up and returns. retry_count_ is left alone; a manual or successful
// load resets it.
void LoginPage::CancelAutoRetry() {
  ++retry_generation_;
  countdown_.reset();
  auto_retry_ = false;
  ShowChip();
}

// Plans the next automatic probe, or gives up after kMaxRetries. Raising the generation first
// makes an earlier countdown obsolete, so at most one stays current.
void LoginPage::ScheduleRetry() {
  ++retry_generation_;
  const auto& l = AppLocalizations::of();
  if (retry_count_ >= kMaxRetries) {
    auto_retry_ = false;
    countdown_.reset();
    // LoadConfig has just put the probe's error into error_, so the limit notice is added below it
    // instead of replacing it.
    ShowError(error_.value_or(l.loadingFailed()) + "\n" + l.maxRetriesReached());
    ShowChip();
    return;
  }
  // Doubles with the count: 0 gives 2 s, 1 gives 4, 2 gives 8, 3 gives 16 and 4 gives 32. This
  // must be computed before the count is raised, which in turn makes the first countdown show as
  // retry 1.
  const int delay = std::clamp(2 << retry_count_, 2, 32);
  ++retry_count_;
  auto_retry_ = true;
  countdown_ = delay;
  ShowChip();
  scope_.Spawn([](LoginPage* self, uint64_t generation) -> ui::Task<void> {
    for (;;) {
      co_await ui::Delay(std::chrono::seconds(1));
      // Checked after each wait and before any change, since a cancel or a newer schedule may have
      // come during the second that passed.
      if (self->retry_generation_ != generation || !self->auto_retry_) co_return;
      // With a delay of 2 the first wake-up lowers it to 1 and the second probes, so the probe
      // starts after two seconds and 0 is never shown.
      if (!self->countdown_ || *self->countdown_ <= 1) {
        self->countdown_.reset();
        self->ShowChip();
        // If this probe fails too, LoadConfig calls ScheduleRetry, which starts a new coroutine
        // with a new generation; this one then simply ends.
        co_await self->LoadConfig(/*manual=*/false, /*silent=*/false);
        co_return;
      }
      --*self->countdown_;
      self->ShowChip();
    }
  }(this, retry_generation_));
}

// Picks the heading by the kind of the last failure and puts the first line of the matching detail
// below it. A host error "timeout\ntrace" gives the heading for the API host, then "timeout"; a
// missing or blank detail leaves the heading alone.
std::string LoginPage::ProbeErrorMessage() const {
  const auto& l = AppLocalizations::of();
  const ConfigService& c = account_.config();
  const std::string kind = c.lastErrorCode().value_or("");
  auto withDetail = [](std::string head, const std::optional<std::string>& detail) {
    if (detail && !ui::Trim(*detail).empty()) head += "\n" + FirstLine(ui::Trim(*detail));
    return head;
  };
  if (kind == "CONFIG_ERROR") return withDetail(l.cannotGetConfig(), c.lastConfigError());
  if (kind == "API_HOST_ERROR") return withDetail(l.cannotConnectApiHost(), c.lastHostError());
  // Neither known code: the configuration error is preferred, and the host error is used when
  // there is none.
  std::string detail = ui::Trim(c.lastConfigError().value_or(c.lastHostError().value_or("")));
  if (detail.empty()) return l.cannotGetConfigError();
  return l.cannotGetConfigError() + "\n" + FirstLine(detail);
}

// Probes the host and then loads the captcha options. `manual` restarts the retry count; `silent`
// keeps a failure out of the banner and without a countdown.
ui::Task<void> LoginPage::LoadConfig(bool manual, bool silent) {
  // An automatic call joins the run in progress instead of starting another; a manual one goes on
  // to start its own.
  if (!manual && config_load_) {
    co_await *config_load_;
    co_return;
  }
  auto run = [](LoginPage* self, bool manual, bool silent) -> ui::Task<void> {
    if (manual) {
      self->retry_count_ = 0;
      self->CancelAutoRetry();
    }
    // The host is already usable, so the page skips the probe and its ring, refreshes the
    // configuration in the background and goes straight to the captcha options.
    if (silent && !manual && self->account_.config().isHostReady()) {
      self->SetConfigState(false, false);
      self->scope_.Spawn(self->account_.config().refreshRemoteConfigSilently());
      co_await self->LoadCaptchaOptions();
      co_return;
    }
    // Keeps the failed state during a repeat, so ShowChip leaves the retry button in place,
    // disabled, instead of going back to the bare ring.
    self->SetConfigState(true, manual || self->config_failed_);
    if (!silent || manual) self->ShowError(std::nullopt);
    const bool ok = co_await self->account_.config().checkAvailability(/*forceRefresh=*/true);
    if (ok) {
      self->retry_count_ = 0;
      self->CancelAutoRetry();
      self->SetConfigState(false, false);
      co_await self->LoadCaptchaOptions();
    } else {
      // The order counts: the failed state brings up the chip, ShowError stores the reason, and
      // ScheduleRetry then either counts down in the chip or extends that stored reason.
      self->SetConfigState(false, true);
      if (!silent) {
        self->ShowError(self->ProbeErrorMessage());
        self->ScheduleRetry();
      }
    }
  }(this, manual, silent);
  // Kept in the member so that other calls can wait for the same run; the reset after it lets the
  // next call start a fresh one.
  config_load_ = scope_.Start(std::move(run));
  co_await *config_load_;
  config_load_.reset();
}

// Brings the captcha row in line with what the panel asks for; a panel of another kind clears any
// earlier options and challenge.
ui::Task<void> LoginPage::LoadCaptchaOptions() {
  if (!account_.api().isDavive()) {
    captcha_options_ = {};
    captcha_id_.reset();
    ShowCaptcha(false);
    co_return;
  }
  auto options = co_await fetchLoginCaptchaOptions(account_.api(), account_.davive());
  if (!options) co_return;  // the earlier options stay
  captcha_options_ = *options;
  ShowCaptcha(captcha_options_.imageCaptcha);
  if (captcha_options_.imageCaptcha) co_await LoadCaptcha();
}

// Fetches a new challenge and its picture. A call during a running fetch returns at once without
// waiting for it, so a caller that needs the id checks captcha_id_ itself.
ui::Task<void> LoginPage::LoadCaptcha() {
  if (captcha_loading_) co_return;
  captcha_loading_ = true;
  auto challenge = co_await fetchDaviveCaptchaGenerate(account_.api());
  captcha_loading_ = false;
  if (!challenge) {
    // Drops the old id with the old picture, so Login cannot send an answer for a challenge that
    // is no longer shown.
    captcha_id_.reset();
    captcha_picture_.set_paintable(nullptr);
    ShowError(FormatPanelError(challenge.error()));
    co_return;
  }
  captcha_id_ = challenge->id;
  // A typed answer belonged to the previous picture.
  captcha_->entry().set_text("");
  try {
    // Bytes::create copies the data, so the texture does not depend on how long challenge lives.
    auto bytes = Glib::Bytes::create(challenge->image.data(), challenge->image.size());
    captcha_picture_.set_paintable(Gdk::Texture::create_from_bytes(bytes));
  } catch (const Glib::Error&) {
    captcha_picture_.set_paintable(nullptr);  // a picture GDK cannot read: the tile stays empty
  }
}

ui::Task<void> LoginPage::Login() {
  // Enter in a field gets here even while the button is disabled, so the flag is what prevents two
  // sign-ins at once.
  if (signing_in_) co_return;
  const auto& l = AppLocalizations::of();
  bool valid = email_->validate();
  // validate stands before `&& valid` so that it runs even when an earlier field failed; the other
  // way round it would be skipped.
  valid = password_->validate() && valid;
  if (captcha_row_.get_visible()) valid = captcha_->validate() && valid;
  if (!valid) co_return;
  SetSigningIn(true);
  ShowError(std::nullopt);
  LoginInput input{email_->text(), password_->text(), "", "", ""};
  std::optional<std::string> failure;
  if (account_.api().isDavive()) {
    // No captcha kind is known, perhaps because the options never loaded, so they are asked for
    // once more before the sign-in is sent.
    if (!captcha_options_.imageCaptcha && !captcha_options_.turnstile) co_await LoadCaptchaOptions();
    if (captcha_options_.imageCaptcha) {
      const std::string answer = ui::Trim(captcha_->text());
      // The load above may have brought up the captcha row after the fields were validated, so an
      // empty answer is still possible here.
      if (answer.empty()) {
        failure = l.pleaseInputAuthCaptcha();
      } else {
        if (!captcha_id_) co_await LoadCaptcha();
        if (!captcha_id_) {
          failure = l.captchaLoadFailedRefresh();
        } else {
          input.captcha = answer;
          input.captchaId = *captcha_id_;
        }
      }
    } else if (captcha_options_.turnstile && !captcha_options_.turnstileSiteKey.empty()) {
      // No web view to run the check in: the dialog closes without a token.
      failure = l.securityVerificationRequired();
    }
  }
  // The captcha checks that failed meet here, before anything is sent to the panel's sign-in.
  if (failure) {
    ShowError(failure);
    SetSigningIn(false);
    co_return;
  }
  auto done = co_await account_.signIn(std::move(input));
  if (done) {
    // The page is put in order before the callback, which may replace it; nothing touches a member
    // after the call.
    SetSigningIn(false);
    signed_in_();
    co_return;
  }
  ShowError(FormatPanelError(done.error()));
  // A rejected attempt gets a new picture. It is spawned and not awaited, so the button is usable
  // again without waiting for it.
  if (captcha_options_.imageCaptcha) scope_.Spawn(LoadCaptcha());
  SetSigningIn(false);
}

}  // namespace zelk::app::pages
