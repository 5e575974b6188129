/*
 * Builds the account card once from a snapshot of the user and subscription: a coloured head, a
 * wallet strip when a user is known, and a body with traffic, devices and the store's buttons. The
 * constructor first derives the figures, which the head and body builders then read for their
 * texts, tones and choice of buttons, so that order must hold. Presses change nothing in the card
 * itself; they go out through the caller's actions. The style sheet and the builders are tied
 * together by class names, so a class renamed in one must be renamed in the other.
 */
#include "app/pages/account/user_card.h"

#include <gtkmm/image.h>
#include <gtkmm/overlay.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/separator.h>

#include "app/l10n/l10n.h"
#include "app/pages/account/account_text.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/page_style.h"
#include "app/panel/shop_money.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;

// Where rules overlap, the more specific one wins. The wallet and body give all their labels one
// colour, and the button rules override it because they name the button as well as the label.
void InstallUserCardCss() {
  pages::InstallPageCss("account-user-card", [] {
    const auto& s = widgets::Scheme();
    // A fixed colour, unlike the primary and error tones, which come from the scheme; it stays the
    // same whatever the scheme holds.
    const std::string orange = CssColor(colour::Color::FromArgb(0xFFE65100));
    // Makes the head's background for one tone, fading from the full colour to 75% of it. The name
    // must be a class that BuildHeader gives the head.
    auto band = [&](const char* name, const colour::Color& c) {
      return std::string(".zk-user-card .zk-user-head.") + name + " { background-image: linear-gradient(135deg, " +
             CssColor(c) + ", " + CssColor(c.withAlpha(0.75)) + "); }\n";
    };
    // The head's radius is 19px inside the card's 20px because the 1px border takes up the
    // difference. The zk-on-bar rule has to stay below the one for labels in the body: both are
    // equally specific, so the later one decides, and the percentage would lose its white if they
    // were swapped.
    return ".zk-user-card { border-radius: 20px; border: 1px solid " + CssColor(s.outlineVariant) +
           "; background: " + CssColor(s.surfaceContainerLow) + "; box-shadow: 0 2px 8px " +
           CssColor(s.shadow.withAlpha(0.08)) + "; }\n" +
           ".zk-user-card .zk-user-head { padding: 16px; border-radius: 19px 19px 0 0; }\n" +
           band("tone-primary", s.primary) + band("tone-error", s.error) +
           ".zk-user-card .zk-user-head label, .zk-user-card .zk-user-head image { color: white; }\n"
           ".zk-user-card .zk-avatar { min-width: 40px; min-height: 40px; border-radius: 20px; background: "
           "rgba(255,255,255,0.25);"
           " font-weight: 700; font-size: 18px; }\n"
           ".zk-user-card .zk-user-email { font-weight: 600; font-size: 15px; }\n"
           ".zk-user-card .zk-plan-chip { border-radius: 10px; padding: 2px 8px; background: rgba(255,255,255,0.2); "
           "font-size: 12px; }\n"
           ".zk-user-card .zk-expiry-caption { font-size: 11px; }\n"
           ".zk-user-card .zk-expiry-pill { border-radius: 10px; padding: 3px 10px; background: rgba(255,255,255,0.22);"
           " font-weight: 700; font-size: 12px; }\n"
           ".zk-user-card button.zk-eye { min-width: 20px; min-height: 20px; padding: 0; background: none; border: "
           "none; box-shadow: none; }\n"
           ".zk-user-card .zk-wallet { padding: 10px 16px; background: " +
           CssColor(s.primaryContainer.withAlpha(0.5)) + "; }\n" +
           ".zk-user-card .zk-wallet label { color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-user-card .zk-wallet .zk-wallet-caption { font-size: 11px; color: " + CssColor(s.onSurfaceVariant) +
           "; }\n" +
           ".zk-user-card .zk-wallet .zk-wallet-amount { font-weight: 700; font-size: 16px; }\n"
           ".zk-user-card button.zk-tonal { border-radius: 16px; padding: 2px 12px; background: " +
           CssColor(s.secondaryContainer) + "; border: none; box-shadow: none; }\n" +
           ".zk-user-card button.zk-tonal label { color: " + CssColor(s.onSecondaryContainer) +
           "; font-size: 12px; }\n" +
           ".zk-user-card .zk-user-body { padding: 14px 16px 16px 16px; }\n"
           ".zk-user-card .zk-user-body label { color: " +
           CssColor(s.onSurface) + "; }\n" +
           ".zk-user-card .zk-user-body .zk-dim { color: " + CssColor(s.onSurfaceVariant) + "; font-size: 13px; }\n" +
           ".zk-user-card .zk-user-body image { color: " + CssColor(s.onSurfaceVariant) + "; }\n" +
           ".zk-user-card progressbar trough { min-height: 13px; border-radius: 7px; border: none; background-color: " +
           CssColor(s.surfaceContainerHighest) + "; }\n" +
           ".zk-user-card progressbar progress { min-height: 13px; border-radius: 7px; }\n"
           ".zk-user-card .tone-primary { color: " +
           CssColor(s.primary) + "; }\n" + ".zk-user-card .tone-warning { color: " + orange + "; }\n" +
           ".zk-user-card .tone-error { color: " + CssColor(s.error) + "; }\n" +
           ".zk-user-card progressbar.tone-primary progress { background-color: " + CssColor(s.primary) + "; }\n" +
           ".zk-user-card progressbar.tone-warning progress { background-color: " + orange + "; }\n" +
           ".zk-user-card progressbar.tone-error progress { background-color: " + CssColor(s.error) + "; }\n" +
           ".zk-user-card label.zk-on-bar { font-size: 10px; font-weight: 700; color: white; text-shadow: 0 1px 2px "
           "rgba(0,0,0,0.45); }\n"
           ".zk-user-card button.zk-buy { border-radius: 12px; min-height: 40px; background: " +
           CssColor(s.primary) + "; border: none; transition: transform 150ms ease-in-out; }\n" +
           ".zk-user-card button.zk-buy:active { transform: scale(0.95); }\n" +
           ".zk-user-card button.zk-buy label, .zk-user-card button.zk-buy image { color: " + CssColor(s.onPrimary) +
           "; }\n" + ".zk-user-card button.zk-renew { border-radius: 12px; min-height: 38px; background: " +
           CssColor(s.errorContainer) + "; border: 1px solid " + CssColor(s.error.withAlpha(0.4)) +
           "; box-shadow: none; }\n" +
           ".zk-user-card button.zk-renew label, .zk-user-card button.zk-renew image { color: " +
           CssColor(s.onErrorContainer) + "; }\n" +
           ".zk-user-card button.zk-outline { border-radius: 12px; min-height: 38px; background: none; border: 1px "
           "solid " +
           CssColor(s.outline) + "; box-shadow: none; }\n" +
           ".zk-user-card button.zk-outline label, .zk-user-card button.zk-outline image { color: " +
           CssColor(s.primary) + "; }\n";
  });
}

// Any tone other than error and warning falls through to tone-primary, so a tone added to the enum
// would look like the accent until it gets a case here.
const char* ToneClass(dashboard::FigureTone tone) {
  return tone == dashboard::FigureTone::error     ? "tone-error"
         : tone == dashboard::FigureTone::warning ? "tone-warning"
                                                  : "tone-primary";
}

// A full-width button with an icon before its text; its accessible name is the text.
Gtk::Button* ActionButton(const char* icon, const std::string& text, const char* css) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  face->set_halign(Gtk::Align::CENTER);
  face->append(*AccountIcon(icon, 16));
  face->append(*AccountLabel(text));
  button->set_child(*face);
  button->add_css_class(css);
  button->set_hexpand(true);
  widgets::SetAccessibleName(*button, text);
  return button;
}

// The first character of the e-mail in capitals, "?" for none.
std::string AvatarText(const std::string& email) {
  if (email.empty()) return "?";
  // Counts the bytes of the first UTF-8 character: bytes of the form 10xxxxxx continue it, so an
  // "é" stored as C3 A9 gives n = 2. Cutting after one byte would hand the label broken UTF-8.
  size_t n = 1;
  while (n < email.size() && (static_cast<unsigned char>(email[n]) & 0xC0) == 0x80) ++n;
  std::string first = email.substr(0, n);
  if (n == 1) first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
  return first;
}

}  // namespace

// No user gives nullopt, which makes the constructor leave out the wallet strip. A balance of zero
// is still a value, so the strip is then shown with zero.
std::optional<int64_t> accountBalanceCents(const std::optional<UserInfo>& user) {
  if (!user) return std::nullopt;
  return user->balance;
}

UserInfoCard::UserInfoCard(const UserCardInput& input, UserCardActions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL), actions_(std::move(actions)) {
  InstallUserCardCss();
  add_css_class("zk-user-card");
  // Clips the children to the card's rounded corners, which the square-cornered strips would
  // otherwise cover.
  set_overflow(Gtk::Overflow::HIDDEN);
  // Must come before the builders: BuildHeader reads the urgency and expiry from figures_, and
  // BuildBody nearly everything it shows.
  figures_ = dashboard::FiguresOf(input.subscribe, input.nowMillis, input.storeShown);
  BuildHeader(input);
  if (auto cents = accountBalanceCents(input.user)) BuildWallet(*cents);
  BuildBody(input);
}

void UserInfoCard::BuildHeader(const UserCardInput& input) {
  const auto& l = AppLocalizations::of();
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  head->add_css_class("zk-user-head");
  // These are the two tones that have a gradient in the style sheet; with tone-warning the head's
  // white text would stand on no band of its own.
  head->add_css_class(figures_.urgent ? "tone-error" : "tone-primary");
  auto* avatar = Gtk::make_managed<Gtk::Label>(AvatarText(input.user.email));
  avatar->add_css_class("zk-avatar");
  avatar->set_valign(Gtk::Align::CENTER);
  head->append(*avatar);
  auto* who = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  who->set_hexpand(true);
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  // Visibility is read from the input once. The eye button merely reports the press, so the text,
  // icon and accessible name change when the owner updates or rebuilds the card.
  email_.set_text(input.emailVisible ? input.user.email : maskEmail(input.user.email));
  email_.add_css_class("zk-user-email");
  email_.set_xalign(0);
  email_.set_ellipsize(Pango::EllipsizeMode::END);
  email_.set_single_line_mode(true);
  line->append(email_);
  eye_.set_icon_name(input.emailVisible ? "view-reveal-symbolic" : "view-conceal-symbolic");
  eye_.add_css_class("zk-eye");
  // The name tells what a press will do, whereas the icon shows the present state: a visible
  // address has the open eye and the name "hide e-mail".
  widgets::SetAccessibleName(eye_, input.emailVisible ? "hide e-mail" : "show e-mail");
  eye_.signal_clicked().connect([this] {
    // The action is tested before the call, as in the card's other handlers, so a button whose
    // action was left unset does nothing when pressed.
    if (actions_.toggleEmail) actions_.toggleEmail();
  });
  line->append(eye_);
  who->append(*line);
  auto* chip = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  chip->add_css_class("zk-plan-chip");
  chip->set_halign(Gtk::Align::START);
  chip->append(*AccountIcon("emblem-ok-symbolic", 12));
  chip->append(*AccountLabel(input.subscribe.plan.name));
  who->append(*chip);
  head->append(*who);
  auto* end = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  end->set_valign(Gtk::Align::CENTER);
  auto* caption = AccountLabel(l.expirationTime(), "zk-expiry-caption");
  caption->set_xalign(1);
  end->append(*caption);
  expiry_.set_text(formatExpiredAt(figures_));
  expiry_.add_css_class("zk-expiry-pill");
  expiry_.set_halign(Gtk::Align::END);
  end->append(expiry_);
  head->append(*end);
  append(*head);
}

// Runs only when there is a balance, so balance_ and recharge_ are assigned only then; code that
// uses them must allow for a card without the strip.
void UserInfoCard::BuildWallet(int64_t cents) {
  const auto& l = AppLocalizations::of();
  auto* strip = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  strip->add_css_class("zk-wallet");
  auto* icon = AccountIcon("auth-smartcard-symbolic", 20);
  icon->set_valign(Gtk::Align::CENTER);
  strip->append(*icon);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  column->set_hexpand(true);
  column->append(*AccountLabel(l.balance(), "zk-wallet-caption"));
  balance_ = AccountLabel(formatMoney(cents), "zk-wallet-amount");
  column->append(*balance_);
  strip->append(*column);
  recharge_ = Gtk::make_managed<Gtk::Button>(l.balanceRecharge());
  recharge_->add_css_class("zk-tonal");
  recharge_->set_valign(Gtk::Align::CENTER);
  widgets::SetAccessibleName(*recharge_, l.balanceRecharge());
  recharge_->signal_clicked().connect([this] {
    if (actions_.recharge) actions_.recharge();
  });
  strip->append(*recharge_);
  append(*strip);
}

void UserInfoCard::BuildBody(const UserCardInput& input) {
  const auto& l = AppLocalizations::of();
  const SubscribeInfo& sub = input.subscribe;
  auto* body = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 10);
  body->add_css_class("zk-user-body");
  // Traffic: used of total, the bar with its percentage over its end.
  const char* usage = ToneClass(figures_.ratio > 0.9   ? dashboard::FigureTone::error
                                : figures_.ratio > 0.7 ? dashboard::FigureTone::warning
                                                       : dashboard::FigureTone::accent);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  row->append(*AccountIcon("network-transmit-receive-symbolic", 16));
  auto* used = AccountLabel(l.alreadyTraffic(), "zk-dim");
  used->set_hexpand(true);
  row->append(*used);
  traffic_.set_text(figures_.usedText + " / " + figures_.totalText);
  traffic_.add_css_class(usage);
  row->append(traffic_);
  body->append(*row);
  auto* barBox = Gtk::make_managed<Gtk::Overlay>();
  auto* bar = Gtk::make_managed<Gtk::ProgressBar>();
  bar->set_fraction(figures_.ratio);
  // The limits are strict: a ratio of 0.95 gives tone-error, exactly 0.9 still tone-warning, and
  // exactly 0.7 still tone-primary.
  bar->add_css_class(usage);
  bar->set_hexpand(true);
  barBox->set_child(*bar);
  percent_.set_text(figures_.percentText);
  percent_.set_halign(Gtk::Align::END);
  percent_.set_valign(Gtk::Align::CENTER);
  percent_.set_margin_end(6);
  // The percentage lies over the right end of the bar, so once the fill gets that far it needs
  // white with a shadow to be read. This limit is separate from the tone's: 0.8 and 0.88 both give
  // a warning bar, but just the second has the white text.
  percent_.add_css_class(figures_.ratio > 0.85 ? "zk-on-bar" : usage);
  barBox->add_overlay(percent_);
  body->append(*barBox);
  // Without a limit the separator goes too, and devices_ is not assigned.
  if (sub.deviceLimit) {
    body->append(*Gtk::make_managed<Gtk::Separator>());
    auto* devices = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    devices->append(*AccountIcon("computer-symbolic", 16));
    auto* caption = AccountLabel(l.Onlinedevices(), "zk-dim");
    caption->set_hexpand(true);
    devices->append(*caption);
    devices_ = AccountLabel(devicesText(sub.aliveIp, *sub.deviceLimit));
    devices->append(*devices_);
    body->append(*devices);
  }
  if (figures_.showResetLine) {
    auto* reset = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    reset->append(*AccountIcon("alarm-symbolic", 12));
    // resetDay is dereferenced with no test of its own, so showResetLine may be true only for a
    // subscription that has a reset day.
    reset->append(*AccountLabel(l.trafficResetDate(std::to_string(*sub.resetDay)), "zk-dim"));
    body->append(*reset);
  }
  // The store's actions that fit the subscription.
  const bool noPlan = figures_.isBuy;
  const bool resetOffered = figures_.showResetTraffic;
  // Decided before the box is made, so that a card with no button to offer does not get an empty
  // box and the body's 10px spacing around it. Having no plan rules out the other two buttons,
  // while renewing and resetting can appear together, renewing first.
  if (input.storeShown && (noPlan || figures_.urgent || resetOffered)) {
    auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
    if (noPlan) {
      buy_ = ActionButton("system-software-install-symbolic", l.buyPlan(), "zk-buy");
      buy_->signal_clicked().connect([this] {
        if (actions_.buyPlan) actions_.buyPlan();
      });
      actions->append(*buy_);
    } else {
      // Copied so that the handlers can capture the id by value: sub refers to the constructor's
      // input, which may be gone by the time a button is pressed.
      const int64_t plan = sub.plan.id;
      if (figures_.urgent) {
        renew_ = ActionButton("view-refresh-symbolic", renewalPrompt(figures_), "zk-renew");
        renew_->signal_clicked().connect([this, plan] {
          if (actions_.renew) actions_.renew(plan);
        });
        actions->append(*renew_);
      }
      if (resetOffered) {
        reset_ = ActionButton("edit-undo-symbolic", l.resetTraffic(), "zk-outline");
        reset_->signal_clicked().connect([this, plan] {
          if (actions_.resetTraffic) actions_.resetTraffic(plan);
        });
        actions->append(*reset_);
      }
    }
    body->append(*actions);
  }
  append(*body);
}

}  // namespace zelk::app::account
