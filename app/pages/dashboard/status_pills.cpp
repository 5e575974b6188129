/*
 * Draws the core link's state and the running connection's time and rates as small pills. Each
 * pill listens to its providers and, on a change, reads the current values again in Refresh
 * instead of using what the listener was handed. Both also call Refresh once at the end of
 * construction, so they start out filled. A click on the status pill goes the other way: it asks
 * the user and then has the core action notifier restart the core.
 */
#include "app/pages/dashboard/status_pills.h"

#include <algorithm>

#include "app/core/actions/core_action.h"
#include "app/helpers/helpers.h"
#include "app/l10n/l10n.h"
#include "app/pages/page_style.h"
#include "app/providers/app_state.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {

using widgets::CssColor;

// The pills' constructors only add class names and do not call this, so whoever builds them has to
// install the rules as well. The colours are put into the text right here, from the scheme at the
// time of the call.
void InstallPillCss() {
  const auto& s = widgets::Scheme();
  const double a = s.dark ? 0.90 : 0.95;
  // Only the background is left out of the shared frame, because the high variant replaces it. The
  // two-class selector of that variant and the button selector's padding win over the plain pill
  // rule by being more specific.
  const std::string frame = "min-height: 40px; border-radius: 20px; padding: 0 6px; border: 1px solid " +
                            CssColor(s.outlineVariant.withAlpha(0.18)) + "; box-shadow: 0 2px 6px " +
                            CssColor(s.shadow.withAlpha(0.04)) + ";";
  pages::InstallPageCss(
      "dashboard-pills",
      ".zk-pill { " + frame + " background: " + CssColor(s.surfaceContainerHighest.withAlpha(a)) +
          "; }\n"
          ".zk-pill.zk-pill-high { background: " +
          CssColor(s.surfaceContainerHigh.withAlpha(a)) +
          "; }\n"
          "button.zk-pill { padding: 0 8px; }\n"
          "button.zk-round { min-width: 40px; min-height: 40px; padding: 0; border-radius: 9999px; border: 1px solid " +
          CssColor(s.outlineVariant.withAlpha(0.18)) +
          "; background: " + CssColor(s.surfaceContainerHighest.withAlpha(a)) + "; box-shadow: 0 2px 6px " +
          CssColor(s.shadow.withAlpha(0.04)) +
          "; }\n"
          ".zk-pill label { font-size: 12px; font-weight: 500; color: " +
          CssColor(s.onSurface) +
          "; font-feature-settings: \"tnum\"; }\n"
          ".zk-pill label.zk-pill-muted { color: " +
          CssColor(s.onSurfaceVariant) +
          "; }\n"
          ".zk-pill label.zk-pill-error, .zk-pill image.zk-pill-error { color: " +
          CssColor(s.error) +
          "; }\n"
          ".zk-pill image.zk-pill-ok, .zk-pill image.zk-pill-bolt { color: " +
          CssColor(s.primary) +
          "; }\n"
          ".zk-pill image.zk-pill-down { color: " +
          CssColor(colour::Lerp(s.secondaryContainer, colour::Color{0, 0, 0, 1}, 0.2)) +
          "; }\n"
          ".zk-pill image.zk-pill-up { color: " +
          CssColor(colour::Lerp(s.primaryContainer, colour::Color{0, 0, 0, 1}, 0.3)) +
          "; }\n"
          "button.zk-round image { color: " +
          CssColor(s.onSurfaceVariant) + "; }\n");
}

CoreStatusPill::CoreStatusPill(ui::store::Container& container) : container_(container) {
  add_css_class("zk-pill");
  set_has_frame(false);
  set_tooltip_text(AppLocalizations::of().coreStatus());
  row_.set_spacing(4);
  row_.set_halign(Gtk::Align::CENTER);
  // The spinner and the mark have the same size, so swapping one for the other does not shift the
  // row.
  spinner_.set_size_request(14, 14);
  mark_.set_pixel_size(14);
  version_.add_css_class("zk-pill-muted");
  const auto& package = globalState().packageInfo();
  // Without package information the label reads just "V".
  version_.set_text("V" + (package ? package->version : std::string()));
  row_.append(spinner_);
  row_.append(mark_);
  row_.append(word_);
  row_.append(version_);
  set_child(row_);
  signal_clicked().connect([this] { AskRestart(); });
  status_ = container_.listen(coreStatusProvider, [this](auto*, const auto&) { Refresh(); });
  Refresh();
}

// Connecting shows the spinner and a muted word, connected shows only the tick mark, and any other
// status falls to the error look with the refresh icon and the disconnected word.
void CoreStatusPill::Refresh() {
  const auto& l = AppLocalizations::of();
  const CoreStatus status = container_.read(coreStatusProvider);
  spinner_.set_visible(status == CoreStatus::connecting);
  spinner_.set_spinning(status == CoreStatus::connecting);
  mark_.set_visible(status != CoreStatus::connecting);
  // Both classes come off first, because the mark may still carry the one from the previous
  // status.
  mark_.remove_css_class("zk-pill-ok");
  mark_.remove_css_class("zk-pill-error");
  mark_.set_from_icon_name(status == CoreStatus::connected ? "object-select-symbolic" : "view-refresh-symbolic");
  mark_.add_css_class(status == CoreStatus::connected ? "zk-pill-ok" : "zk-pill-error");
  word_.set_visible(status != CoreStatus::connected);
  // While connected the hidden label still holds the disconnected text, so a reader of word() has
  // to check its visibility too.
  word_.set_text(status == CoreStatus::connecting ? l.connecting() : l.disconnected());
  word_.remove_css_class("zk-pill-muted");
  word_.remove_css_class("zk-pill-error");
  word_.add_css_class(status == CoreStatus::connecting ? "zk-pill-muted" : "zk-pill-error");
}

// A tap while connecting does nothing. Otherwise the status at the time of the tap picks the
// wording: a forced restart when connected, a plain one when not.
void CoreStatusPill::AskRestart() {
  const CoreStatus status = container_.read(coreStatusProvider);
  if (status == CoreStatus::connecting) return;
  const auto& l = AppLocalizations::of();
  std::string tip = status == CoreStatus::connected ? l.forceRestartCoreTip() : l.restartCoreTip();
  // The coroutine takes the container and the text as parameters instead of capturing them.
  // Parameters are kept in the coroutine's own frame, while captures would vanish with the
  // temporary lambda at its first suspension.
  tasks_.Spawn([](ui::store::Container* c, std::string text) -> ui::Task<void> {
    auto answer = co_await globalState().showMessage(std::move(text));
    // The answer is wrapped twice, so both layers must hold a value and that value must be true. A
    // failed or dismissed dialog leaves the core alone.
    if (answer && *answer && **answer) (void)c->notifier(coreActionProvider).restartCore();
  }(&container_, std::move(tip)));
}

// Subtracts the last two samples, so the result is the amount per sampling interval. Totals for
// down of 1000 and then 1500 give 500; a counter that falls from 1500 to 20 gives 0, not a
// negative rate. With fewer than two samples there is nothing to compare and both rates are the
// default.
Traffic RateOf(const std::vector<Traffic>& samples) {
  if (samples.size() < 2) return {};
  const Traffic& previous = samples[samples.size() - 2];
  const Traffic& last = samples.back();
  return {std::max(0.0, last.up - previous.up), std::max(0.0, last.down - previous.down)};
}

ConnectionPill::ConnectionPill(ui::store::Container& container) : container_(container) {
  pill_.add_css_class("zk-pill");
  pill_.add_css_class("zk-pill-high");
  pill_.set_spacing(2);
  pill_.set_halign(Gtk::Align::CENTER);
  auto icon = [](Gtk::Image& image, const char* name, const char* css) {
    image.set_from_icon_name(name);
    image.set_pixel_size(14);
    image.add_css_class(css);
  };
  icon(bolt_, "weather-storm-symbolic", "zk-pill-bolt");
  icon(down_icon_, "go-down-symbolic", "zk-pill-down");
  icon(up_icon_, "go-up-symbolic", "zk-pill-up");
  for (Gtk::Label* l : {&time_, &down_, &up_}) l->set_single_line_mode(true);
  time_.set_margin_end(4);
  down_.set_margin_end(2);
  pill_.append(bolt_);
  pill_.append(time_);
  pill_.append(down_icon_);
  pill_.append(down_);
  pill_.append(up_icon_);
  pill_.append(up_);
  // The outer box stays in the layout and keeps expanding while only the inner pill is hidden, so
  // the neighbours in the row do not move.
  append(pill_);
  set_hexpand(true);
  // One handler serves both providers, because Refresh rebuilds the time and the rates together.
  auto refresh = [this](auto*, const auto&) { Refresh(); };
  subscriptions_.push_back(container_.listen(runTimeProvider, refresh));
  subscriptions_.push_back(container_.listen(trafficsProvider, refresh));
  Refresh();
}

// Tests the pill's own visible flag, because Refresh leaves the old texts in the labels when it
// hides the pill.
std::optional<ConnectionPill::Shown> ConnectionPill::shown() const {
  if (!pill_.get_visible()) return std::nullopt;
  return Shown{time_.get_text(), down_.get_text(), up_.get_text()};
}

void ConnectionPill::Refresh() {
  const auto& run = container_.read(runTimeProvider);
  pill_.set_visible(run.has_value());
  if (!run) return;
  const auto& series = container_.read(trafficsProvider);
  std::vector<Traffic> last;
  // Copies only the two newest samples, all that RateOf looks at. The size check keeps the
  // unsigned subtraction from wrapping: with one sample the loop starts at 0 and the rate comes
  // out as 0.
  for (size_t i = series.size() >= 2 ? series.size() - 2 : 0; i < series.size(); ++i) last.push_back(series[i]);
  const Traffic rate = RateOf(last);
  time_.set_text(ui::getTimeText(*run));
  auto rateText = [](double bytes) {
    const TrafficShow shown = TrafficOf(bytes);
    // The "/s" holds as long as the samples arrive one second apart, since RateOf does not divide
    // by time.
    return shown.value + shown.unit + "/s";
  };
  down_.set_text(rateText(rate.down));
  up_.set_text(rateText(rate.up));
}

}  // namespace zelk::app::dashboard
