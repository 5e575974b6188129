/*
 * Builds the dashboard page from three bands: pills, failure text and notice bar on top, the
 * connect button in the centre, and a card with subscription, node selector and mode below. The
 * constructor wires the children, registers listeners on the container and the account's data,
 * then calls the same handlers once by hand so the page starts in step with the current state. The
 * Follow methods ignore the value a listener brings and read all they need afresh, so any order of
 * changes gives the same result. Network work runs as coroutines in tasks_, and both start-up
 * popups wait for the first frame.
 */
#include "app/pages/dashboard/dashboard_view.h"

#include <set>

#include "app/actions/setup/setup_action.h"
#include "app/actions/view/navigation_action.h"
#include "app/common/schedule/debouncer.h"
#include "app/l10n/l10n.h"
#include "app/pages/dashboard/feature_cards.h"
#include "app/pages/dashboard/notice_dialog.h"
#include "app/pages/page_style.h"
#include "app/pages/remote_switch.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/dashboard_state.h"
#include "app/providers/remote_state.h"
#include "app/providers/subscription_status.h"
#include "app/status/status_manager.h"
#include "app/widgets/context/context.h"
#include "app/widgets/sheet/sheets.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

using widgets::CssColor;

// Used as a size request, which in GTK is a minimum: the centred card is 480 wide, or wider if its
// content needs it.
constexpr int kCardMaxWidth = 480;

using pages::RemoteSwitch;
using pages::StoreShown;

// Cuts blanks at both ends and keeps inner ones: for "  a b " the first kept index is 2 and the
// last 4, so 3 characters remain, "a b". Text of blanks alone gives an empty string.
std::string Trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// The accounts whose notice popup this run has dealt with.
std::set<std::string>& NoticePopupHandled() {
  // A function-local static outlives the page, so a dashboard made again in the same run still
  // knows which accounts are done. There is no lock: use it from one thread.
  static std::set<std::string> handled;
  return handled;
}

// The newest notice's title (the notice centre's name without one) and content.
std::pair<std::string, std::string> NoticeOf(const ui::Json& notice) {
  // A missing key, a null or a value of another type reads as empty text, so an odd notice does
  // not throw here.
  auto text = [&](const char* key) -> std::string {
    const auto it = notice.find(key);
    return it != notice.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::string title = text("title");
  return {title.empty() ? AppLocalizations::of().noticeCenter() : title, text("content")};
}

void InstallDashboardCss() {
  const auto& s = widgets::Scheme();
  // The light scheme's bottom colour is half transparent. The page rule therefore ends with the
  // plain surface colour as a last layer, which keeps the background opaque.
  const colour::Color bottom =
      s.dark ? colour::Lerp(s.surface, s.surfaceContainerLow, 0.4) : s.surfaceContainerLow.withAlpha(0.5);
  pages::InstallPageCss("dashboard",
                        ".zk-dash { background: linear-gradient(to bottom, " + CssColor(s.surface) + ", " +
                            CssColor(bottom) + "), " + CssColor(s.surface) +
                            "; }\n"
                            ".zk-dash-card { border-radius: 24px; padding: 12px 14px; background: " +
                            CssColor(s.dark ? s.surfaceContainerHigh : s.surface) + "; border: 1px solid " +
                            CssColor(s.outlineVariant.withAlpha(s.dark ? 0.22 : 0.12)) + "; box-shadow: 0 8px 24px " +
                            (s.dark ? CssColor(s.shadow.withAlpha(0.28)) : CssColor(s.shadow.withAlpha(0.08))) +
                            "; }\n"
                            ".zk-dash-divider { min-height: 1px; background: " +
                            CssColor(s.outlineVariant.withAlpha(s.dark ? 0.18 : 0.10)) +
                            "; }\n"
                            ".zk-dash label.zk-dash-failure { color: " +
                            CssColor(s.error) + "; font-size: 13px; }\n");
}

// The box has no children; its one pixel of height comes from the style class, so without the
// class the line vanishes.
void Divider(Gtk::Box& line) {
  line.add_css_class("zk-dash-divider");
  line.set_margin_top(4);
  line.set_margin_bottom(4);
}

void RoundButton(Gtk::Button& button, const char* icon, const std::string& tooltip) {
  // The button shows only an icon, so the tooltip text also serves as its name for screen readers.
  button.add_css_class("zk-round");
  button.set_icon_name(icon);
  button.set_tooltip_text(tooltip);
  button.set_valign(Gtk::Align::CENTER);
  widgets::SetAccessibleName(button, tooltip);
}

}  // namespace

std::string noticePopupReadKey(const std::string& email) {
  const std::string trimmed = Trimmed(email);
  return trimmed.empty() ? "notice_popup_last_read_date" : "notice_popup_last_read_date_" + trimmed;
}

// The callbacks given to the children refer to the scope's container and account, or to this view,
// so container and account must outlive the view.
DashboardView::DashboardView(pages::HomePageScope& scope, DashboardLinks links)
    : Gtk::Box(Gtk::Orientation::VERTICAL),
      scope_(scope),
      links_(std::move(links)),
      core_status_(scope.container),
      connection_(scope.container),
      notice_client_(scope.account.api()),
      notice_bar_(scope.container,
                  [this] {
                    if (links_.openNotices) {
                      OpenNoticeCentre();
                      return;
                    }
                    // Without a notice centre the bar opens the notice it scrolls.
                    tasks_.Spawn([](DashboardView* self) -> ui::Task<void> {
                      // The view comes in as a parameter because a coroutine keeps its parameters
                      // in its own frame. A capture would live in the temporary lambda, which is
                      // gone before the fetch resumes.
                      auto notices = co_await self->notice_client_.fetchNotices();
                      if (!notices) co_return;
                      auto kept = filterNoticesForCurrentClient(*notices);
                      if (!kept || kept->empty()) co_return;
                      auto [title, content] = NoticeOf(kept->front());
                      (void)co_await showNoticeDialog(*self, title, content);
                    }(this));
                  }),
      connect_(scope.container, [this](bool running) { OnQuickConnectTap(running); }),
      subscription_(
          scope.account,
          SubscriptionCard::Links{
              .nowMillis = links_.nowMillis ? links_.nowMillis
                                            : std::function<int64_t()>([&a = scope.account] { return a.nowMillis(); }),
              .storeShown = [&c = scope.container] { return StoreShown(c); },
              .openPlans = [&c = scope.container] { c.notifier(navigationActionProvider).toPage(PageLabel::plans); },
              .openPlanDetail = links_.openPlanDetail,
              .resetTraffic = links_.resetTraffic,
          }),
      selector_(
          scope.container,
          pages::ProxySelectorLinks{
              .storeShown = [&c = scope.container] { return StoreShown(c); },
              .openPlans = [&c = scope.container] { c.notifier(navigationActionProvider).toPage(PageLabel::plans); },
              .updateNodes = [&a = scope.account] { return a.sync().importOrUpdateNodesWithFallback(); },
              // The site may keep the sheet open after a pick.
              .closeOnSelect =
                  [&c = scope.container] { return RemoteSwitch(c, "CloseProxySheetOnSelect").value_or(1) == 1; },
          }),
      mode_(scope.container),
      checkin_(*this, scope.account, [this]() -> Preferences& { return Prefs(); }) {
  InstallDashboardCss();
  InstallPillCss();
  const auto& l = AppLocalizations::of();
  add_css_class("zk-dash");
  // The top band.
  pills_.set_spacing(8);
  pills_.append(core_status_);
  pills_.append(connection_);
  RoundButton(notices_, "preferences-system-notifications-symbolic", l.noticeCenter());
  RoundButton(feature_, "view-app-grid-symbolic", l.feature());
  pills_.append(notices_);
  pills_.append(feature_);
  feature_.signal_clicked().connect([this] { OpenFeatureSheet(); });
  notices_.signal_clicked().connect([this] {
    if (links_.openNotices) OpenNoticeCentre();
  });
  top_.set_spacing(6);
  top_.set_margin_start(16);
  top_.set_margin_end(16);
  top_.set_margin_top(12);
  top_.append(pills_);
  failure_.add_css_class("zk-dash-failure");
  failure_.set_wrap(true);
  failure_.set_xalign(0);
  top_.append(failure_);
  top_.append(notice_bar_);
  append(top_);
  // The centre band takes the rest of the height.
  connect_.set_vexpand(true);
  connect_.set_valign(Gtk::Align::CENTER);
  append(connect_);
  // The bottom band.
  card_.add_css_class("zk-dash-card");
  card_.set_spacing(4);
  card_.set_margin_bottom(16);
  card_.append(subscription_);
  Divider(selector_divider_);
  card_.append(selector_divider_);
  card_.append(selector_);
  Divider(mode_divider_);
  // The divider sits inside the mode section, so hiding the section in FollowCard takes its line
  // away too.
  mode_section_.append(mode_divider_);
  mode_section_.append(mode_);
  card_.append(mode_section_);
  append(card_);
  failure_listener_ = scope_.loaderFailure.listen([this] {
    failure_.set_text(scope_.loaderFailure.value().value_or(""));
    failure_.set_visible(scope_.loaderFailure.value().has_value());
  });
  // Set once by hand as well, so that a failure reported before this page was made is shown.
  failure_.set_text(scope_.loaderFailure.value().value_or(""));
  failure_.set_visible(scope_.loaderFailure.value().has_value());
  // The generic parameters let one handler serve providers of different value types.
  auto card = [this](auto*, const auto&) { FollowCard(); };
  auto& c = scope_.container;
  subscriptions_.push_back(c.listen(runTimeProvider, card));
  subscriptions_.push_back(c.listen(dashboardCanConnectProvider, card));
  subscriptions_.push_back(c.listen(initProvider, card));
  subscriptions_.push_back(c.listen(dashboardStateProvider, [this](auto*, const auto&) { FollowWidth(); }));
  subscriptions_.push_back(c.listen(viewSizeProvider, [this](auto*, const auto&) { FollowWidth(); }));
  subscriptions_.push_back(c.listen(dashboardUiActiveProvider, [this](auto*, const bool& active) {
    if (active) tasks_.Spawn(LoadNotices());
  }));
  account_listener_ = scope_.account.data().listen([this] { MirrorSubscriptionStatus(); });
  MirrorSubscriptionStatus();
  FollowCard();
  FollowWidth();
  tasks_.Spawn(LoadNotices());
  // The start-up popup after the first frame.
  add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>&) {
    tasks_.Spawn(showNoticePopup());
    tasks_.Spawn(checkin_.run());
    // Returning false removes the tick callback, so the popups start once per page. They are
    // separate tasks, and neither waits for the other.
    return false;
  });
}

void DashboardView::OpenNoticeCentre() {
  // Callers must check that links_.openNotices is set. The refresh callback reaches the view
  // through a capture, so whoever receives it must keep it alive until the task it started has
  // ended.
  links_.openNotices(*this, notice_client_, [this]() -> ui::Task<void> {
    auto notices = co_await notice_client_.fetchNotices(/*forceRefresh=*/true);
    if (notices) notices = filterNoticesForCurrentClient(*notices);
    notice_bar_.applyNotices(notices);
  });
}

ui::Task<void> DashboardView::LoadNotices() {
  if (!scope_.account.signedIn()) co_return;
  auto notices = co_await notice_client_.fetchNotices();
  if (notices) notices = filterNoticesForCurrentClient(*notices);
  // A failed fetch is handed on too; the bar decides what to show for it. Signed out, the bar is
  // left as it is.
  notice_bar_.applyNotices(notices);
}

ui::Task<void> DashboardView::showNoticePopup() {
  if (!scope_.account.signedIn()) co_return;
  const auto& user = scope_.account.data().userInfo();
  // A copy, since the account's data may change while the coroutine is suspended below.
  const std::string email = user ? user->email : "";
  if (NoticePopupHandled().contains(email)) co_return;
  const std::string key = noticePopupReadKey(email);
  if (Prefs().getString(key) == localDateToday()) {
    NoticePopupHandled().insert(email);
    co_return;
  }
  auto notices = co_await notice_client_.fetchNotices();
  if (!notices) co_return;  // tried again when the page is made again
  auto kept = filterNoticesForCurrentClient(*notices);
  if (!kept) co_return;
  // Marked after the fetch, so a failure leaves the account open for another try, but before the
  // dialog, so a page made again while it is open does not show a second one.
  NoticePopupHandled().insert(email);
  // No day is stored here, so the next run of the program asks again.
  if (kept->empty()) co_return;
  // The day is read and stored after the dialog's task completes: opened at 23:59 and closed at
  // 00:01, it counts for the new day.
  auto [title, content] = NoticeOf(kept->front());
  (void)co_await showNoticeDialog(*this, title, content);
  (void)co_await Prefs().setString(key, localDateToday());
}

DashboardView::~DashboardView() {
  // Both callbacks hold this view, so they must be removed before its members go.
  scope_.loaderFailure.unlisten(failure_listener_);
  scope_.account.data().unlisten(account_listener_);
}

void DashboardView::MirrorSubscriptionStatus() {
  const auto& status = scope_.account.data().status();
  // Without a status the last mirrored value stays.
  if (!status) return;
  const SubscriptionStatus next{status->valid, status->message};
  // The account's listener is not specific to the status, so an equal value is not written again.
  if (scope_.container.read(subscriptionStatusProvider) != next)
    scope_.container.notifier(subscriptionStatusProvider).setValue(next);
}

void DashboardView::OpenFeatureSheet() {
  const widgets::SheetType type =
      widgets::IsMobileView(*this) ? widgets::SheetType::bottomSheet : widgets::SheetType::sideSheet;
  (void)widgets::showSheet(*this, [this, type]() -> Gtk::Widget* {
    const auto& l = AppLocalizations::of();
    return widgets::AdaptiveSheetScaffold(*FeatureSheetBody(scope_.container), l.feature(), {}, type, l.close(),
                                          l.back());
  });
}

void DashboardView::FollowCard() {
  auto& c = scope_.container;
  const bool canConnect = c.read(dashboardCanConnectProvider);
  // The accent needs both a run time and a plan state that allows connecting.
  subscription_.setRunningAccent(c.read(runTimeProvider).has_value() && canConnect);
  // No mode section while connecting is not possible; dimmed and inert before the core is up.
  mode_section_.set_visible(canConnect);
  const bool init = c.read(initProvider);
  mode_section_.set_opacity(init ? 1.0 : 0.45);
  mode_section_.set_sensitive(init);
  mode_section_.set_can_target(init);
}

// Takes the content width, else the window's, else 800. The limit is exclusive: 801 gives a
// centred card with margins of 20, while 800, and so the fallback, gives one that fills the width
// with margins of 16. A request of -1 lifts the earlier minimum.
void DashboardView::FollowWidth() {
  auto& c = scope_.container;
  double width = c.read(dashboardStateProvider).contentWidth;
  if (width <= 0) width = c.read(viewSizeProvider).width;
  if (width <= 0) width = 800;
  const bool wide = width > 800;
  card_.set_halign(wide ? Gtk::Align::CENTER : Gtk::Align::FILL);
  card_.set_size_request(wide ? kCardMaxWidth : -1, -1);
  card_.set_margin_start(wide ? 20 : 16);
  card_.set_margin_end(wide ? 20 : 16);
}

// The argument is the state before the tap, so the action gets its opposite. Stopping skips both
// checks below and therefore works even when connecting is no longer allowed.
void DashboardView::OnQuickConnectTap(bool running) {
  ui::store::Container& c = scope_.container;
  if (!running) {
    // The state may have changed since the button was drawn.
    if (!c.read(dashboardCanConnectProvider)) {
      const auto blocked = c.read(dashboardConnectBlockedMessageProvider);
      showNotifier(blocked && !blocked->empty() ? *blocked : AppLocalizations::of().noPlan());
      return;
    }
    // Connecting from here always goes through the desktop's proxy setting.
    if (!c.read(networkSettingProvider).systemProxy) {
      // Changes this one field in a copy and keeps the rest. It happens before the start is
      // spawned; stopping does not turn it back here.
      c.notifier(networkSettingProvider).update([](const NetworkProps& n) {
        NetworkProps on = n;
        on.systemProxy = true;
        return on;
      });
    }
  }
  // Drops a delayed status update still waiting, which could otherwise run after this tap and undo
  // it.
  ui::debouncer().cancel(ui::FunctionTag::updateStatus);
  // Container and flag are parameters for the same reason as in the notice bar's callback: the
  // lambda itself is gone once the task is suspended.
  tasks_.Spawn([](ui::store::Container* c, bool start) -> ui::Task<void> {
    (void)co_await c->notifier(setupActionProvider).updateStatus(start);
  }(&c, !running));
}

}  // namespace zelk::app::dashboard
