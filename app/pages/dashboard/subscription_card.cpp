/*
 * Shows the signed-in account's plan, with its expiry, traffic use and the actions that fit its
 * state. Load and AdvanceNextPeriod fetch data and write it to the account's data, then Refresh
 * derives figures_ from it and sets the widgets from those figures. A listener on the same data
 * calls Refresh too, so changes made elsewhere also reach the card. The flags loading_, failed_
 * and advancing_ decide which row shows and whether the next-period button can be pressed.
 * LayOutActions has to run after the buttons' visibility is set, because it arranges the ones that
 * show.
 */
#include "app/pages/dashboard/subscription_card.h"

#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"
#include "app/pages/dashboard/next_period_dialog.h"
#include "app/pages/dashboard/plan_detail_opener.h"
#include "app/pages/page_style.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/sizing/width_probe.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

using widgets::CssColor;

void InstallCardCss() {
  const auto& s = widgets::Scheme();
  // A fixed orange that does not follow the scheme, unlike the other tones.
  const std::string orange = CssColor(colour::Color::FromArgb(0xFFFB8C00));
  // Makes two rules per tone: one for the text colour of a label and one for the filled part of a
  // progress bar. SetTone can thus put the same class on either kind of widget.
  auto tone = [&](const std::string& name, const std::string& colour) {
    return ".zk-sub ." + name + " { color: " + colour +
           "; }\n"
           ".zk-sub progressbar." +
           name + " progress { background-color: " + colour + "; }\n";
  };
  pages::InstallPageCss(
      "subscription-card",
      ".zk-sub label { color: " + CssColor(s.onSurface) +
          "; }\n"
          ".zk-sub .zk-sub-label { color: " +
          CssColor(s.onSurfaceVariant) +
          "; font-size: 12px; }\n"
          ".zk-sub .zk-sub-value { font-weight: bold; font-size: 14px; font-feature-settings: \"tnum\"; }\n"
          ".zk-sub .zk-sub-small { font-size: 12px; font-weight: bold; font-feature-settings: \"tnum\"; }\n"
          ".zk-sub image { color: " +
          CssColor(s.onSurfaceVariant) +
          "; }\n"
          ".zk-sub progressbar trough { min-height: 6px; border-radius: 3px; border: none; background-color: " +
          CssColor(s.surfaceContainerHighest) +
          "; }\n"
          ".zk-sub progressbar progress { min-height: 6px; border-radius: 3px; }\n"
          ".zk-sub button.zk-sub-action { border-radius: 10px; min-height: 38px; background: " +
          CssColor(s.surface) + "; border: 1px solid " + CssColor(s.outlineVariant) +
          "; box-shadow: none; }\n"
          ".zk-sub button.zk-sub-action label { font-size: 12.5px; font-weight: 600; }\n"
          ".zk-sub button.zk-sub-action.compact { min-height: 36px; }\n"
          ".zk-sub button.zk-sub-action.compact label { font-size: 11.5px; }\n"
          ".zk-sub .zk-sub-actions { border-radius: 12px; padding: 4px; background: " +
          CssColor(s.surfaceContainerLow) + "; border: 1px solid " + CssColor(s.outlineVariant) +
          "; }\n"
          ".zk-sub button.zk-sub-action.emphasize { background: " +
          CssColor(s.errorContainer) + "; border-color: " + CssColor(s.onErrorContainer.withAlpha(0.55)) +
          "; }\n"
          ".zk-sub button.zk-sub-action.emphasize label, .zk-sub button.zk-sub-action.emphasize image { color: " +
          CssColor(s.onErrorContainer) +
          "; }\n"
          ".zk-sub button.zk-sub-retry { border-radius: 9999px; background: none; border: 1px solid " +
          CssColor(s.primary) +
          "; box-shadow: none; }\n"
          ".zk-sub button.zk-sub-retry label, .zk-sub button.zk-sub-retry image { color: " +
          CssColor(s.primary) +
          "; }\n"
          ".zk-sub .zk-sub-error-icon { color: " +
          CssColor(s.error) + "; }\n" + tone("tone-primary", CssColor(s.primary)) +
          tone("tone-tertiary", CssColor(s.tertiary)) + tone("tone-warning", orange) +
          tone("tone-error", CssColor(s.error)));
}

// Error and warning win over the running accent; only a figure with neither changes between
// tertiary while running and primary otherwise. All four classes come off first, since the widget
// may still carry the tone of an earlier refresh and two tones would compete.
void SetTone(Gtk::Widget& w, FigureTone tone, bool running) {
  for (const char* c : {"tone-primary", "tone-tertiary", "tone-warning", "tone-error"}) w.remove_css_class(c);
  w.add_css_class(tone == FigureTone::error     ? "tone-error"
                  : tone == FigureTone::warning ? "tone-warning"
                  : running                     ? "tone-tertiary"
                                                : "tone-primary");
}

// An ellipsized label can shrink below its full text, so a long translation does not force the
// card wider.
void OneLine(Gtk::Label& label) {
  label.set_ellipsize(Pango::EllipsizeMode::END);
  label.set_single_line_mode(true);
}

}  // namespace

// Builds every row once; later changes only set visibility and text, except for the action
// button's face. The links storeShown and nowMillis are called without a check and have to be set,
// while openPlans, openPlanDetail and resetTraffic are tested before use.
SubscriptionCard::SubscriptionCard(PanelAccount& account, Links links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), account_(account), links_(std::move(links)) {
  InstallCardCss();
  const auto& l = AppLocalizations::of();
  add_css_class("zk-sub");
  // One of the loading row, the error row and the data shows at a time, above the width probe:
  // no spacing, or the probe would add some below the card.
  set_spacing(0);
  // Loading: a spinner beside its word, in a row 52 high.
  loading_row_.set_size_request(-1, 52);
  loading_row_.set_halign(Gtk::Align::CENTER);
  loading_row_.set_spacing(8);
  loading_row_.append(spinner_);
  loading_text_.set_text(l.loading());
  loading_row_.append(loading_text_);
  append(loading_row_);
  // Failed with nothing to show: the error and a retry.
  error_row_.set_spacing(8);
  error_row_.set_halign(Gtk::Align::CENTER);
  error_icon_.set_from_icon_name("dialog-error-symbolic");
  error_icon_.add_css_class("zk-sub-error-icon");
  error_row_.append(error_icon_);
  error_text_.set_text(l.loadUserInfoFailed());
  error_row_.append(error_text_);
  auto* retryFace = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  retryFace->append(*Gtk::make_managed<Gtk::Image>());
  static_cast<Gtk::Image*>(retryFace->get_first_child())->set_from_icon_name("view-refresh-symbolic");
  retryFace->append(*Gtk::make_managed<Gtk::Label>(l.retry()));
  retry_.set_child(*retryFace);
  retry_.add_css_class("zk-sub-retry");
  retry_.signal_clicked().connect([this] { Load(); });
  error_row_.append(retry_);
  append(error_row_);
  // The data: the action, the two tiles, the bar, the reset line.
  data_.set_spacing(8);
  action_.add_css_class("zk-sub-action");
  action_.signal_clicked().connect([this] {
    // Asked again at the moment of the click, because the store may have been hidden since the
    // last refresh.
    if (!links_.storeShown()) return;
    // Renewing goes to the page of the current plan. Buying, or renewing without a detail link,
    // opens the list of plans instead.
    if (!figures_.isBuy && links_.openPlanDetail) {
      // 0 stands for no known plan.
      const int64_t plan = account_.data().subscribeInfo() ? account_.data().subscribeInfo()->plan.id : 0;
      tasks_.Spawn(
          navigateToPlanDetail(*this, account_, plan, {links_.storeShown, links_.openPlans, links_.openPlanDetail}));
    } else if (links_.openPlans) {
      links_.openPlans();
    }
  });
  actions_.set_spacing(6);
  actions_.append(action_);
  reset_.add_css_class("zk-sub-action");
  {
    auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    face->set_halign(Gtk::Align::CENTER);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("view-refresh-symbolic");
    face->append(*icon);
    auto* label = Gtk::make_managed<Gtk::Label>(l.resetTraffic());
    OneLine(*label);
    face->append(*label);
    reset_.set_child(*face);
    widgets::SetAccessibleName(reset_, l.resetTraffic());
  }
  reset_.signal_clicked().connect([this] {
    const int64_t plan = account_.data().subscribeInfo() ? account_.data().subscribeInfo()->plan.id : 0;
    // Without a known plan there is nothing to reset, so the click is ignored.
    if (links_.resetTraffic && plan != 0) tasks_.Spawn(links_.resetTraffic(*this, plan));
  });
  actions_.append(reset_);
  next_.add_css_class("zk-sub-action");
  {
    auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    face->set_halign(Gtk::Align::CENTER);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name("media-playlist-repeat-symbolic");
    face->append(*icon);
    // Stays in the button's face for good; Refresh shows it and sets it spinning only while a new
    // period is being started.
    face->append(next_spinner_);
    auto* label = Gtk::make_managed<Gtk::Label>(l.advanceNextPeriod());
    OneLine(*label);
    face->append(*label);
    next_.set_child(*face);
    widgets::SetAccessibleName(next_, l.advanceNextPeriod());
  }
  next_.signal_clicked().connect([this] { tasks_.Spawn(AdvanceNextPeriod()); });
  actions_.append(next_);
  data_.append(actions_);
  tiles_.set_spacing(6);
  // Both tiles get the same width, whatever the length of their texts.
  tiles_.set_homogeneous(true);
  // Tile appends to tiles_, so the order of these two calls is the order on screen: expiry on the
  // left, traffic aligned to the right edge.
  Tile(expiry_tile_, expiry_icon_, "x-office-calendar-symbolic", expiry_label_, expiry_value_, false);
  expiry_label_.set_text(l.expirationTime());
  Tile(traffic_tile_, traffic_icon_, "network-transmit-receive-symbolic", traffic_label_, traffic_value_, true);
  traffic_label_.set_text(l.alreadyTraffic());
  data_.append(tiles_);
  bar_row_.set_spacing(8);
  bar_.set_hexpand(true);
  bar_.set_valign(Gtk::Align::CENTER);
  bar_row_.append(bar_);
  percent_.add_css_class("zk-sub-small");
  bar_row_.append(percent_);
  data_.append(bar_row_);
  reset_row_.set_spacing(4);
  reset_icon_.set_from_icon_name("alarm-symbolic");
  reset_icon_.set_pixel_size(12);
  reset_row_.append(reset_icon_);
  reset_text_.add_css_class("zk-sub-label");
  OneLine(reset_text_);
  reset_row_.append(reset_text_);
  data_.append(reset_row_);
  append(data_);
  // The returned handle is kept because the destructor needs it to unlisten.
  listener_ = account_.data().listen([this] { Refresh(); });
  // The actions stand in a column below 360 pixels, laid out again when the width changes.
  append(*Gtk::make_managed<widgets::WidthProbe>([this](int width) { FollowWidth(width); }));
  // Nothing cached while signed in: the card loads it; otherwise the data it has shows at once.
  const bool cached = account_.data().userInfo() || account_.data().subscribeInfo();
  // Either the user or the subscription counts as cached, so partial data is enough to skip the
  // loading row.
  if (account_.signedIn() && !cached) Load();
  // What is cached shows at once; the account is refreshed behind it (a lost session returns
  // to sign-in, other failures leave the cached data on show), after the start's silent
  // re-login: the stored token may have expired while the application was closed.
  if (account_.signedIn() && cached) {
    // The account is passed as a parameter, not captured, so the reference lives in the
    // coroutine's frame after this temporary lambda is gone.
    tasks_.Spawn(
        [](PanelAccount& account) -> ui::Task<void> { co_await account.refreshPanelDataSilently(); }(account_));
  }
  // Needed for the paths that did not go through Load: cached data, and an account that is not
  // signed in.
  Refresh();
}

// The listener captures this card, so it must not outlive it. The account is only referenced and
// has to live longer than the card.
SubscriptionCard::~SubscriptionCard() { account_.data().unlisten(listener_); }

// Fills a tile from widgets the card owns, with the icon and label above the value. With end set,
// the head and the value both go to the right edge.
void SubscriptionCard::Tile(Gtk::Box& tile, Gtk::Image& icon, const char* iconName, Gtk::Label& label,
                            Gtk::Label& value, bool end) {
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  icon.set_from_icon_name(iconName);
  icon.set_pixel_size(14);
  label.add_css_class("zk-sub-label");
  OneLine(label);
  OneLine(value);
  value.add_css_class("zk-sub-value");
  head->append(icon);
  head->append(label);
  if (end) {
    head->set_halign(Gtk::Align::END);
    // Labels centre their text by default, so each side sets its alignment explicitly.
    value.set_xalign(1);
  } else {
    label.set_xalign(0);
    value.set_xalign(0);
  }
  tile.set_spacing(2);
  tile.append(*head);
  tile.append(value);
  tiles_.append(tile);
}

// Refreshes only on a real change. The accent shows only in figures that carry neither a warning
// nor an error.
void SubscriptionCard::setRunningAccent(bool running) {
  if (running == running_accent_) return;
  running_accent_ = running;
  Refresh();
}

// Shows the loading row before anything is fetched, and clears an earlier failure so that a retry
// does not keep the error on show. The constructor and the retry button both start here.
void SubscriptionCard::Load() {
  loading_ = true;
  failed_ = false;
  Refresh();
  tasks_.Spawn([](SubscriptionCard* self) -> ui::Task<void> {
    PanelAccount& account = self->account_;
    bool ok = true;
    // When signed out nothing is fetched and ok stays true, so the card ends up showing its data
    // rows and not an error.
    if (account.signedIn()) {
      // Gives the session restored at start up to 10 seconds to become ready, so that the requests
      // below do not go out ahead of it.
      co_await account.session().awaitStartupSessionReady(std::chrono::seconds(10));
      // A failed user request does not stop the subscription request; either one alone can give
      // the card something to show.
      auto user = co_await account.refreshUserInfo();
      ok = user.has_value();
      auto info = co_await account.subscribe().fetchSubscribeInfo(/*forceRefresh=*/true);
      if (info) {
        account.data().updateSubscribeInfo(std::move(info->data), account.nowMillis());
      } else {
        ok = false;
      }
    }
    // Cleared on success and failure alike, before the Refresh below, which would otherwise keep
    // the loading row.
    self->loading_ = false;
    // The error only when there is nothing to show instead.
    self->failed_ = !ok && !account.data().userInfo() && !account.data().subscribeInfo();
    // Needed even when both requests failed and no data changed, because the flags did.
    self->Refresh();
  }(this));
}

void SubscriptionCard::FollowWidth(int width) {
  // A width of 0 counts as not yet measured and keeps the wide layout. 359 is narrow, 360 is not.
  const bool narrow = width > 0 && width < 360;
  // The probe may report many widths during a resize; only crossing the limit lays the buttons out
  // again.
  if (narrow == narrow_) return;
  narrow_ = narrow;
  LayOutActions();
}

// Arranges the buttons by how many show. None hides the whole box, one stands alone without a
// frame, two share a frame side by side or stacked when narrow, and three are stacked in the frame
// at any width.
void SubscriptionCard::LayOutActions() {
  std::vector<Gtk::Button*> shown;
  // get_visible reads each button's own flag, so the count is right even while the data rows are
  // hidden behind the loading or error row.
  for (Gtk::Button* b : {&action_, &reset_, &next_}) {
    if (b->get_visible()) shown.push_back(b);
  }
  actions_.set_visible(!shown.empty());
  const bool boxed = shown.size() >= 2;
  // For example, two buttons at width 400 make a row, and at width 340 a column.
  const bool row = boxed && shown.size() < 3 && !narrow_;
  if (boxed) {
    actions_.add_css_class("zk-sub-actions");
  } else {
    actions_.remove_css_class("zk-sub-actions");
  }
  actions_.set_orientation(row ? Gtk::Orientation::HORIZONTAL : Gtk::Orientation::VERTICAL);
  // Equal widths are wanted only side by side; in a column this would force equal heights.
  actions_.set_homogeneous(row);
  for (Gtk::Button* b : shown) {
    if (row) {
      b->add_css_class("compact");
    } else {
      // A button may still be compact from an earlier row, so the class is taken off again in a
      // column.
      b->remove_css_class("compact");
    }
    b->set_hexpand(true);
  }
}

namespace {

// The text of a failed start: the panel's words without the catalogue's prefix, a time-out
// or a lost connection as the network messages.
std::string NextPeriodErrorText(const ui::Error& error) {
  const auto& l = AppLocalizations::of();
  std::string text = error.Message();
  // Removes every occurrence, not just a leading one; the erased piece is 11 characters long.
  // "Exception: Exception: Busy" becomes "Busy".
  for (size_t at; (at = text.find("Exception: ")) != std::string::npos;) text.erase(at, 11);
  text = ui::Trim(text);
  // The text was trimmed just before, so the prefix is found even if spaces stood ahead of it.
  // What remains is the reason alone, without the sentence the catalogue puts first.
  const std::string prefix = l.advanceNextPeriodFailed() + ":";
  if (text.starts_with(prefix)) text = ui::Trim(text.substr(prefix.size()));
  if (text.find("TimeoutException") != std::string::npos || error.IsTimeout()) return l.networkConnectionTimeout();
  if (text.find("SocketException") != std::string::npos) return l.networkConnectionFailed();
  return text;
}

}  // namespace

ui::Task<void> SubscriptionCard::AdvanceNextPeriod() {
  // A press while a start is already under way is dropped.
  if (advancing_) co_return;
  const std::optional<bool> answer = co_await showNextPeriodDialog(*this);
  // Compares the whole optional, so a dialog closed without an answer stops here just like a
  // refusal. Nothing has been changed yet, so there is nothing to undo.
  if (answer != std::optional<bool>(true)) co_return;
  advancing_ = true;
  // Puts the button into its busy state before the request goes out.
  Refresh();
  PanelAccount& account = account_;
  auto started = co_await account.subscribe().startNextSubscriptionPeriod();
  if (started) {
    // The new period's traffic shows at once, whatever the refresh behind it brings.
    if (auto info = account.data().subscribeInfo()) {
      // Works on a copy and hands it back through updateSubscribeInfo, so the change gets a new
      // timestamp just as fetched data does.
      info->u = 0;
      info->d = 0;
      info->allowNewPeriod = false;
      account.data().updateSubscribeInfo(std::move(*info), account.nowMillis());
    }
    // A failure here is not reported: the period has already started, the zeroed figures stay on
    // show and the success message still follows.
    auto fresh = co_await account.subscribe().fetchSubscribeInfo(/*forceRefresh=*/true);
    if (fresh) account.data().updateSubscribeInfo(std::move(fresh->data), account.nowMillis());
    globalState().showNotifier(AppLocalizations::of().advanceNextPeriodSuccess());
  } else {
    globalState().showNotifier(NextPeriodErrorText(started.error()));
  }
  // Reached after success and failure alike, so the button can be pressed again either way.
  advancing_ = false;
  Refresh();
}

// Sets the whole card from the flags and the account's data, so it can be called at any time.
// Loading hides everything else, then a failure hides the data. The figures are worked out even
// while their rows are hidden, and are current when those rows appear.
void SubscriptionCard::Refresh() {
  const auto& l = AppLocalizations::of();
  loading_row_.set_visible(loading_);
  spinner_.set_spinning(loading_);
  error_row_.set_visible(!loading_ && failed_);
  data_.set_visible(!loading_ && !failed_);
  const auto& info = account_.data().subscribeInfo();
  // Kept in a member because the action's click handler later reads isBuy, and so acts on the same
  // state the button showed.
  figures_ = FiguresOf(info, links_.nowMillis(), links_.storeShown());
  const SubscriptionFigures& f = figures_;
  // No expiry time at all reads as never expiring, and a past one as expired. Only what is left
  // uses expiryDate, which must therefore be set for every expiry still to come.
  expiry_value_.set_text(!f.expiryMillis ? l.noExpired() : f.pastExpiry ? l.expired() : *f.expiryDate);
  SetTone(expiry_value_, f.expiry, running_accent_);
  traffic_value_.set_text(f.usedText + " / " + f.totalText);
  SetTone(traffic_value_, f.progress, running_accent_);
  bar_.set_fraction(f.ratio);
  SetTone(bar_, f.progress, running_accent_);
  percent_.set_text(f.percentText);
  SetTone(percent_, f.progress, running_accent_);
  reset_row_.set_visible(f.showResetLine);
  // Reads the reset day without a check, so showResetLine may be true only when the subscription
  // and its reset day are both present.
  if (f.showResetLine) reset_text_.set_text(l.trafficResetDate(std::to_string(*info->resetDay)));
  action_.set_visible(f.showRenewOrBuy);
  // Taken off on every pass, because the button may change from renewing to buying between
  // refreshes.
  action_.remove_css_class("emphasize");
  if (f.showRenewOrBuy) {
    std::string text;
    // The order matters: buying comes first, then expired, and only then are the days counted.
    // With 3 days left the text names the 3; with 0 it says that the plan ends today.
    if (f.isBuy) {
      text = l.buyPlan();
    } else if (f.expired) {
      text = l.alreadyExpired();
    } else if (f.days != 0) {
      text = l.remainingDaysPrefix(std::to_string(f.days));
    } else {
      text = l.todayExpired();
    }
    if (!f.isBuy) action_.add_css_class("emphasize");
    // The face is built anew each time because the icon and the text depend on the case. set_child
    // drops the previous one, and being managed it goes with its button.
    auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
    face->set_halign(Gtk::Align::CENTER);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(f.isBuy ? "emblem-shared-symbolic" : "view-refresh-symbolic");
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    OneLine(*label);
    face->append(*icon);
    face->append(*label);
    action_.set_child(*face);
    widgets::SetAccessibleName(action_, text);
  }
  // The button shows only when the figures call for it and a handler was given to run it.
  reset_.set_visible(f.showResetTraffic && links_.resetTraffic);
  next_.set_visible(f.showNextPeriod);
  // While a start is under way the button stays visible but cannot be pressed, so the spinner in
  // it can be seen.
  next_.set_sensitive(!advancing_);
  next_spinner_.set_visible(advancing_);
  next_spinner_.set_spinning(advancing_);
  // Comes last because the frame and the direction depend on which of the three buttons were just
  // shown or hidden.
  LayOutActions();
}

}  // namespace zelk::app::dashboard
