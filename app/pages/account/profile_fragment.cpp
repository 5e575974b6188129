/*
 * Shows the signed-in user's page: the account and subscription card, an optional support card and
 * the log-out card. The constructor builds the views once and Repaint chooses which is visible,
 * rebuilding only the content list. Records arrive in two ways, from the page's own fetchData and
 * from anyone who publishes to the account data, which OnRecords picks up; both end in Repaint. A
 * new subscription record also carries its status over into the application's store. A lost
 * session leads to sign-in instead of an error text.
 */
#include "app/pages/account/profile_fragment.h"

#include <gtkmm/image.h>

#include "app/l10n/l10n.h"
#include "app/pages/account/account_text.h"
#include "app/pages/account/account_widgets.h"
#include "app/pages/account/ticket_unread_state.h"
#include "app/pages/dashboard/plan_detail_opener.h"
#include "app/pages/page_style.h"
#include "app/pages/shop/shop_style.h"
#include "app/panel/session_auth.h"
#include "app/providers/remote_state.h"
#include "app/providers/subscription_status.h"
#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::account {
namespace {

using widgets::CssColor;

// The log-out card's tint is stronger in the dark scheme, 0.12 against 0.08 for its background.
// The last two rules start from .zk-confirm-dialog instead of .zk-profile, since they colour the
// confirming button of the dialog that handleLogout opens.
void InstallProfileCss() {
  pages::InstallPageCss("account-profile", [] {
    const auto& s = widgets::Scheme();
    const bool dark = s.dark;
    return ".zk-profile { background: " + CssColor(s.surface) + "; color: " + CssColor(s.onSurface) + "; }\n" +
           ".zk-profile .zk-profile-bar { padding: 8px 12px; }\n"
           ".zk-profile .zk-profile-bar label { font-size: 20px; font-weight: 600; color: " +
           CssColor(s.onSurface) + "; }\n" + ".zk-profile .zk-profile-error { color: " + CssColor(s.error) + "; }\n" +
           ".zk-profile image.zk-cloud-off { color: " + CssColor(s.outline.withAlpha(0.5)) + "; }\n" +
           ".zk-profile button.zk-retry { border-radius: 20px; background: " + CssColor(s.primary) +
           "; border: none; }\n" +
           ".zk-profile button.zk-retry label, .zk-profile button.zk-retry image { color: " + CssColor(s.onPrimary) +
           "; }\n" + ".zk-profile button.zk-error-outline { border-radius: 20px; background: none; border: 1px solid " +
           CssColor(s.error) + "; box-shadow: none; }\n" +
           ".zk-profile button.zk-error-outline label, .zk-profile button.zk-error-outline image { color: " +
           CssColor(s.error) + "; }\n" +
           ".zk-profile button.zk-logout-card { border-radius: 20px; padding: 15px 16px; box-shadow: none; "
           "background: " +
           CssColor(s.errorContainer.withAlpha(dark ? 0.12 : 0.08)) + "; border: 1px solid " +
           CssColor(s.error.withAlpha(dark ? 0.2 : 0.15)) + "; }\n" +
           ".zk-profile button.zk-logout-card label { color: " + CssColor(s.error) + "; font-weight: 500; }\n" +
           ".zk-profile button.zk-logout-card image.zk-lead { color: " + CssColor(s.error) + "; }\n" +
           ".zk-profile button.zk-logout-card image.zk-chevron { color: " + CssColor(s.onSurface.withAlpha(0.5)) +
           "; }\n" + ".zk-confirm-dialog button.zk-filled.zk-logout-yes { background: " + CssColor(s.error) +
           "; background-image: none; border: none; color: " + CssColor(s.onError) + "; }\n" +
           ".zk-confirm-dialog button.zk-filled.zk-logout-yes label { color: " + CssColor(s.onError) + "; }\n";
  });
}

// Gives a button an icon beside its text. The box is managed, so the button it is set on takes it
// over.
Gtk::Box* IconText(const char* icon, const std::string& text) {
  auto* face = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 6);
  face->set_halign(Gtk::Align::CENTER);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon);
  face->append(*image);
  face->append(*Gtk::make_managed<Gtk::Label>(text));
  return face;
}

}  // namespace

// Puts the bar, spinner, error view, empty text and scroller into the page together, then starts
// listening and loading. They stay in place for the page's life, and Repaint only changes which of
// them show.
ProfileFragment::ProfileFragment(ui::store::Container& container, PanelAccount& account, ProfileLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), account_(account), links_(std::move(links)) {
  shop::InstallShopCss();
  InstallProfileCss();  // after the shop's rules, which it refines
  const auto& l = AppLocalizations::of();
  add_css_class("zk-profile");
  // The page bar: the title and the refresh action.
  bar_.add_css_class("zk-profile-bar");
  auto* title = Gtk::make_managed<Gtk::Label>(l.my());
  title->set_xalign(0);
  title->set_hexpand(true);
  bar_.append(*title);
  refresh_.set_icon_name("view-refresh-symbolic");
  refresh_.add_css_class("flat");
  refresh_.set_tooltip_text(l.refresh());
  widgets::SetAccessibleName(refresh_, l.refresh());
  refresh_.signal_clicked().connect([this] { reload(); });
  bar_.append(refresh_);
  append(bar_);
  // Loading: a spinner alone in the middle.
  spinner_.set_size_request(32, 32);
  spinner_.set_halign(Gtk::Align::CENTER);
  spinner_.set_valign(Gtk::Align::CENTER);
  spinner_.set_vexpand(true);
  append(spinner_);
  // The error view.
  error_view_.set_valign(Gtk::Align::CENTER);
  error_view_.set_vexpand(true);
  error_view_.set_margin_start(32);
  error_view_.set_margin_end(32);
  auto* cloud = Gtk::make_managed<Gtk::Image>();
  cloud->set_from_icon_name("network-offline-symbolic");
  cloud->set_pixel_size(48);
  cloud->add_css_class("zk-cloud-off");
  error_view_.append(*cloud);
  error_text_.add_css_class("zk-profile-error");
  error_text_.set_justify(Gtk::Justification::CENTER);
  error_text_.set_wrap(true);
  error_text_.set_margin_top(16);
  error_view_.append(error_text_);
  retry_.set_child(*IconText("view-refresh-symbolic", l.retry()));
  retry_.add_css_class("zk-retry");
  retry_.set_halign(Gtk::Align::CENTER);
  retry_.set_margin_top(24);
  widgets::SetAccessibleName(retry_, l.retry());
  retry_.signal_clicked().connect([this] { reload(); });
  error_view_.append(retry_);
  error_logout_.set_child(*IconText("system-log-out-symbolic", l.logout()));
  error_logout_.add_css_class("zk-error-outline");
  error_logout_.set_halign(Gtk::Align::CENTER);
  error_logout_.set_margin_top(12);
  widgets::SetAccessibleName(error_logout_, l.logout());
  // From the error view, log-out goes straight to sign-in without the question that the log-out
  // card asks.
  error_logout_.signal_clicked().connect([this] { tasks_.Spawn(handleAuthExpired()); });
  error_view_.append(error_logout_);
  append(error_view_);
  empty_.set_text(l.noMessage());
  empty_.set_vexpand(true);
  append(empty_);
  // The content.
  list_.set_spacing(6);
  list_.set_margin_start(12);
  list_.set_margin_end(12);
  list_.set_margin_bottom(16);
  scroller_.set_child(list_);
  scroller_.set_vexpand(true);
  scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  append(scroller_);
  // Records published by anyone (a refresh elsewhere, the top-up) show here; none after a
  // sign-out leaves the last ones.
  records_listener_ = account_.data().listen([this] { OnRecords(); });
  // What links_.storeShown answers is read on each Repaint, so a new remote configuration needs
  // one to take effect on the card.
  watches_.push_back(container_.listen(remoteConfigProvider, [this](const auto*, const auto&) { Repaint(); }));
  Repaint();
  // Started last, when the listeners are in place and the first state is painted.
  tasks_.Spawn(loadDataIfNeeded());
}

ProfileFragment::~ProfileFragment() {
  *alive_ = false;
  // The listener captures this page, so it must be taken off before the page goes.
  account_.data().unlisten(records_listener_);
}

// Takes over records that are present and differ from the page's own. An absent record is passed
// over, which keeps the last one on screen after a sign-out.
void ProfileFragment::OnRecords() {
  bool changed = false;
  if (const auto& user = account_.data().userInfo(); user && user != user_info_) {
    user_info_ = user;
    changed = true;
  }
  if (const auto& sub = account_.data().subscribeInfo(); sub && sub != subscribe_info_) {
    subscribe_info_ = sub;
    changed = true;
    updateSubscriptionStatus();
  }
  // Without a change there is no repaint, which spares rebuilding the cards.
  if (!changed) return;
  // A new record ends the loading and error views even if this page did not ask for it.
  is_loading_ = false;
  error_.reset();
  Repaint();
}

// Shared by the refresh action and Retry. Not silent, so the spinner replaces the content until
// the answer is in.
void ProfileFragment::reload() { tasks_.Spawn(fetchData(/*immediate=*/true, /*silent=*/false)); }

// With both records already in the account data, the page paints them at once and renews them
// silently behind the content. If either is missing, it loads with the spinner.
ui::Task<void> ProfileFragment::loadDataIfNeeded() {
  const auto& user = account_.data().userInfo();
  const auto& sub = account_.data().subscribeInfo();
  if (!user || !sub) {
    co_await fetchData(false, false);
    co_return;
  }
  user_info_ = user;
  subscribe_info_ = sub;
  is_loading_ = false;
  error_.reset();
  Repaint();
  updateSubscriptionStatus();
  co_await fetchData(false, /*silent=*/true);
}

// Renews the records in one of two ways. A silent run leaves the view alone while it waits and
// drops ordinary failures; the other shows the spinner, fetches the user, then the subscription,
// and reports what went wrong. Both finish by copying the records from the account data into the
// page.
ui::Task<void> ProfileFragment::fetchData(bool immediate, bool silent) {
  (void)immediate;  // every repaint here is applied at once
  // Taken before the first wait, as the page can be destroyed during one.
  std::shared_ptr<bool> alive = alive_;
  if (!silent) {
    is_loading_ = true;
    error_.reset();
    Repaint();
  }
  std::optional<ui::Error> failure;
  if (silent) {
    // Failures other than a lost session are dropped; a lost session returns to sign-in there.
    co_await account_.refreshPanelDataSilently();
  } else {
    // Right after a start the session may still be being restored; this waits up to 10 s for it
    // before signedIn() is asked.
    co_await account_.session().awaitStartupSessionReady(std::chrono::seconds(10));
    if (account_.signedIn()) {
      auto user = co_await account_.refreshUserInfo();
      if (!user) failure = std::move(user.error());
    }
    // The subscription is fetched only after the user came through. signedIn() is asked again
    // because the session may have ended during the first request.
    if (!failure && account_.signedIn()) {
      auto info = co_await account_.subscribe().fetchSubscribeInfo(/*forceRefresh=*/true);
      if (info) {
        // The record goes into the account data with the time it was received; the page takes its
        // own copy from there further down.
        account_.data().updateSubscribeInfo(std::move(info->data), account_.nowMillis());
      } else {
        failure = std::move(info.error());
      }
    }
  }
  // From here on the page's members are used, so a page that has gone stops here. The flag is read
  // through the local copy.
  if (!*alive) co_return;
  const auto& l = AppLocalizations::of();
  // Signed out, both requests are skipped and nothing has failed, yet there may be no records to
  // show. That case is turned into an error here.
  if (!failure && !silent && (!account_.data().userInfo() || !account_.data().subscribeInfo())) {
    failure = ui::Error::State(l.checkError());
  }
  if (failure) {
    // A lost session shows no error text: the spinner stays until the sign-in page takes over.
    if (isSessionInvalidApiError(*failure)) {
      co_await handleAuthExpired();
      co_return;
    }
    if (silent) co_return;
    // The error view is only for a page with no user record. With one, a failed reload leaves
    // error_ empty, and Repaint brings back the records held before.
    if (!user_info_) error_ = formatErrorMessage(*failure);
    is_loading_ = false;
    Repaint();
    co_return;
  }
  // Each record is copied only when present, so a missing one does not wipe what the page already
  // holds.
  if (const auto& user = account_.data().userInfo()) user_info_ = user;
  if (const auto& sub = account_.data().subscribeInfo()) subscribe_info_ = sub;
  if (!silent) is_loading_ = false;
  Repaint();
  updateSubscriptionStatus();
}

ui::Task<void> ProfileFragment::handleAuthExpired() {
  co_await account_.session().navigateToLoginAfterSessionExpired();
}

// Without a subscription record or a status the store keeps its previous value.
void ProfileFragment::updateSubscriptionStatus() {
  // The account data keeps the application-wide status with each subscription record it
  // publishes; the store's copy follows it.
  if (!subscribe_info_) return;
  const auto& status = account_.data().status();
  if (!status) return;
  const SubscriptionStatus next{status->valid, status->message};
  // Compared first, so an unchanged status is not set again.
  if (container_.read(subscriptionStatusProvider) != next)
    container_.notifier(subscriptionStatusProvider).setValue(next);
}

// Asks first, then clears the session, the unread ticket state and the subscription profile in
// that order. The tray and the login page come last, when the local state is already cleared.
ui::Task<void> ProfileFragment::handleLogout() {
  std::shared_ptr<bool> alive = alive_;
  const auto& l = AppLocalizations::of();
  auto answer =
      co_await askConfirm(*this, l.logout(), l.logoutConfirm(), l.cancel(), l.confirmLogout(), "zk-logout-yes");
  // A dialog closed without an answer counts as a refusal, the same as Cancel.
  if (!answer || !*answer) co_return;
  // From here on only these locals are used. The account is an object outside the page and must
  // outlive the clean-up, while the links are copied.
  PanelAccount& account = account_;
  ProfileLinks links = links_;  // the page may go while the clean-up runs
  co_await account.session().clearLocalPanelSession();
  TicketUnreadState::instance().reset();
  co_await account.session().clearSubscriptionProfile();
  if (links.updateTray) links.updateTray();
  if (links.showLogin) links.showLogin();
}

// Makes a new card for each Repaint that shows content. The name for assistive tools is set on the
// button itself, as its child is a row of icons and text.
Gtk::Button* ProfileFragment::buildLogoutCard() {
  const auto& l = AppLocalizations::of();
  auto* card = Gtk::make_managed<Gtk::Button>();
  card->add_css_class("zk-logout-card");
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 14);
  auto* lead = Gtk::make_managed<Gtk::Image>();
  lead->set_from_icon_name("system-log-out-symbolic");
  lead->set_pixel_size(20);
  lead->add_css_class("zk-lead");
  row->append(*lead);
  auto* text = Gtk::make_managed<Gtk::Label>(l.logout());
  text->set_xalign(0);
  text->set_hexpand(true);
  row->append(*text);
  auto* chevron = Gtk::make_managed<Gtk::Image>();
  chevron->set_from_icon_name("go-next-symbolic");
  chevron->add_css_class("zk-chevron");
  row->append(*chevron);
  card->set_child(*row);
  widgets::SetAccessibleName(*card, l.logout());
  card->signal_clicked().connect([this] { tasks_.Spawn(handleLogout()); });
  return card;
}

// Exactly one of four views shows: spinner, error, empty text or content, tested in that order.
// Must run after any change to the loading flag, the error, the records or the email setting,
// since nothing else updates the view.
void ProfileFragment::Repaint() {
  // The bar goes away while loading and the refresh action with it, so a second reload cannot be
  // started from there.
  bar_.set_visible(!is_loading_);
  spinner_.set_visible(is_loading_);
  if (is_loading_) {
    spinner_.start();
  } else {
    spinner_.stop();
  }
  const bool showError = !is_loading_ && error_.has_value();
  error_view_.set_visible(showError);
  if (showError) error_text_.set_text(*error_);
  // Both records are needed, as the card below reads the two without a further check.
  const bool empty = !is_loading_ && !showError && (!user_info_ || !subscribe_info_);
  empty_.set_visible(empty);
  const bool content = !is_loading_ && !showError && !empty;
  scroller_.set_visible(content);
  while (Gtk::Widget* child = list_.get_first_child()) list_.remove(*child);
  // These point to widgets just removed from the list and are set again only when content is
  // built.
  card_ = nullptr;
  logout_card_ = nullptr;
  if (!content) return;
  // Without the hook the store counts as shown, and without a clock from the links the account's
  // own is used.
  const bool store = links_.storeShown ? links_.storeShown() : true;
  const int64_t now = links_.nowMillis ? links_.nowMillis() : account_.nowMillis();
  UserCardActions actions;
  // Showing or hiding the email rebuilds the whole list, the card that was pressed included.
  actions.toggleEmail = [this] {
    is_email_visible_ = !is_email_visible_;
    Repaint();
  };
  actions.recharge = [this] {
    if (links_.openRecharge) links_.openRecharge();
  };
  actions.buyPlan = [this] {
    // Asked again at the press, because the store may have been hidden since the card was painted.
    // The renew and reset actions do the same.
    if (links_.storeShown && !links_.storeShown()) return;
    if (links_.openPlans) links_.openPlans();
  };
  actions.renew = [this](int64_t plan) {
    if (links_.storeShown && !links_.storeShown()) return;
    // Spawned in the page's task scope, as finding the plan is asynchronous. The three links go
    // along so that the opener can apply the same store check and choose a page.
    tasks_.Spawn(dashboard::navigateToPlanDetail(*this, account_, plan,
                                                 {links_.storeShown, links_.openPlans, links_.openPlanDetail}));
  };
  actions.resetTraffic = [this](int64_t plan) {
    if (links_.storeShown && !links_.storeShown()) return;
    if (links_.startResetTraffic) links_.startResetTraffic(*this, plan);
  };
  // The input is made from the page's records as they are now; a later record reaches the screen
  // through a new card.
  card_ = Gtk::make_managed<UserInfoCard>(UserCardInput{.user = *user_info_,
                                                        .subscribe = *subscribe_info_,
                                                        .nowMillis = now,
                                                        .storeShown = store,
                                                        .emailVisible = is_email_visible_},
                                          std::move(actions));
  list_.append(*card_);
  if (links_.buildSupportCard) {
    if (Gtk::Widget* support = links_.buildSupportCard()) list_.append(*support);
  }
  // Added after the support card, so log-out stays at the bottom whether or not that card exists.
  logout_card_ = buildLogoutCard();
  list_.append(*logout_card_);
}

}  // namespace zelk::app::account
