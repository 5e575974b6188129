/*
 * Shows the newest notice as text that scrolls through a tappable pill. applyNotices turns each
 * notice result into a stored text and the bar's visibility, and SyncPlayback then starts or stops
 * the scroll from that text and the dashboard's active state. The marquee keeps its place as a
 * fraction of one cycle, which a frame callback advances and the snapshot turns into a pixel
 * offset. A new text has to be set before playback is switched on, since without a measured layout
 * there is nothing to play.
 */
#include "app/pages/dashboard/scrolling_notice_bar.h"

#include <gdkmm/frameclock.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/stylecontext.h>

#include <cmath>

#include "app/l10n/l10n.h"
#include "app/pages/dashboard/notice_ticker.h"
#include "app/pages/page_style.h"
#include "app/providers/dashboard_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::dashboard {
namespace {

using widgets::CssColor;

constexpr double kFadeStart = 0.78;  // the left part stays fully visible

// Serves both as the CSS background and as the colour the marquee fades into. The two have to
// match, or the right end of the text would show a visible patch instead of melting into the pill.
colour::Color PillColour() {
  const auto& s = widgets::Scheme();
  return s.surfaceContainerHighest.withAlpha(s.dark ? 0.92 : 0.96);
}

// The colours are read inside the callback, so they come from the scheme in force when it runs.
void InstallNoticeBarCss() {
  pages::InstallPageCss("notice-bar", [] {
    const auto& s = widgets::Scheme();
    return "box.zk-notice-bar { min-height: 36px; border-radius: 9999px; padding: 0 12px; background: " +
           CssColor(PillColour()) + "; border: 1px solid " + CssColor(s.outlineVariant.withAlpha(0.35)) +
           "; }\n"
           "box.zk-notice-bar image.zk-notice-megaphone { color: " +
           CssColor(s.primary) +
           "; }\n"
           "box.zk-notice-bar box.zk-notice-sep { min-width: 1px; min-height: 16px; background: " +
           CssColor(s.outlineVariant.withAlpha(0.6)) +
           "; }\n"
           "box.zk-notice-bar image.zk-notice-chevron { color: " +
           CssColor(s.onSurfaceVariant.withAlpha(0.45)) +
           "; }\n"
           "box.zk-notice-bar .zk-marquee { font-size: 12px; font-weight: 500; color: " +
           CssColor(s.onSurfaceVariant) + "; }\n";
  });
}

}  // namespace

MarqueeText::MarqueeText() : Glib::ObjectBase("ZkMarqueeText") {
  add_css_class("zk-marquee");
  set_overflow(Gtk::Overflow::HIDDEN);
  // measure_vfunc asks for no width at all, so the marquee gets its space only by expanding into
  // what the pill has left.
  set_hexpand(true);
}

// The tick callback is bound to this object, so it has to go before the object does.
MarqueeText::~MarqueeText() {
  if (tick_) remove_tick_callback(tick_);
}

void MarqueeText::setText(const std::string& text) {
  layout_ = create_pango_layout(text);
  layout_->set_width(-1);  // one line, no limit
  int width = 0, height = 0;
  layout_->get_pixel_size(width, height);
  // One cycle is the text plus the gap: a text 200 wide with a gap of 48 repeats every 248 pixels.
  cycle_width_ = width + kNoticeMarqueeGap;
  cycle_ms_ = noticeMarqueeCycleMillis(cycle_width_);
  position_ = 0;
  started_at_ = 0;
  // -1 means that no frame has been seen yet; the next tick puts its own time here.
  started_us_ = -1;
  // The new text may have another height, and it needs a redraw even if the size stays the same.
  queue_resize();
  queue_draw();
}

// A non-zero tick_ is also the playing flag, so a repeated call changes nothing. A request to play
// before a text is set is dropped, not remembered; the caller has to ask again after setText.
void MarqueeText::setPlaying(bool playing) {
  if (playing == (tick_ != 0)) return;
  if (playing && cycle_width_ > 0 && layout_) {
    // The run continues from the place where the last one stopped, and the time spent paused does
    // not count.
    started_at_ = position_;
    started_us_ = -1;
    tick_ = add_tick_callback(sigc::mem_fun(*this, &MarqueeText::OnTick));
  } else if (!playing && tick_) {
    remove_tick_callback(tick_);
    tick_ = 0;
  }
}

// The position is computed from the time since the run began, not added up per frame, so skipped
// frames do not slow the scroll. Frame times are in microseconds. With a cycle of 8000 ms, a start
// at 0.75 and 4 s elapsed, 0.75 + 0.5 wraps to 0.25.
bool MarqueeText::OnTick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const int64_t now = clock->get_frame_time();
  if (started_us_ < 0) started_us_ = now;
  const double elapsed = static_cast<double>(now - started_us_) / 1000.0 / static_cast<double>(cycle_ms_);
  position_ = std::fmod(started_at_ + elapsed, 1.0);
  queue_draw();
  // True keeps the callback registered; setPlaying or the destructor removes it.
  return true;
}

void MarqueeText::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minBaseline,
                                int& naturalBaseline) const {
  minBaseline = naturalBaseline = -1;
  int width = 0, height = 0;
  if (layout_) layout_->get_pixel_size(width, height);
  // A width of 0 keeps a long notice from widening the window; the height is that of the one line.
  minimum = natural = orientation == Gtk::Orientation::HORIZONTAL ? 0 : height;
}

void MarqueeText::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (!layout_) return;
  const float w = static_cast<float>(get_width()), h = static_cast<float>(get_height());
  int textWidth = 0, textHeight = 0;
  layout_->get_pixel_size(textWidth, textHeight);
  const Gdk::RGBA colour = get_style_context()->get_color();
  GtkSnapshot* s = snapshot->gobj();
  graphene_rect_t clip = GRAPHENE_RECT_INIT(0, 0, w, h);
  gtk_snapshot_push_clip(s, &clip);
  const float y = (h - static_cast<float>(textHeight)) / 2;
  // The second copy follows one cycle behind the first. At position 0.25 of a 248 cycle they stand
  // at -62 and 186; as the position nears 1 the second reaches 0, just where the first starts
  // again, so the wrap is not seen.
  for (int copy = 0; copy < 2; ++copy) {
    // Save and restore keep each translation to its own copy.
    gtk_snapshot_save(s);
    graphene_point_t at = GRAPHENE_POINT_INIT(static_cast<float>(-position_ * cycle_width_ + copy * cycle_width_), y);
    gtk_snapshot_translate(s, &at);
    gtk_snapshot_append_layout(s, layout_->gobj(), colour.gobj());
    gtk_snapshot_restore(s);
  }
  gtk_snapshot_pop(s);
  // GTK 4.8 has no mask node: the fade is the pill's colour drawn over the right part.
  graphene_rect_t fade =
      GRAPHENE_RECT_INIT(w * static_cast<float>(kFadeStart), 0, w * static_cast<float>(1 - kFadeStart), h);
  // Both stops share one colour and differ only in alpha. In a marquee 300 wide the gradient runs
  // from 234 to 300.
  GdkRGBA clear = *fade_.gobj();
  clear.alpha = 0;
  const GskColorStop stops[] = {{0, clear}, {1, *fade_.gobj()}};
  graphene_point_t from = GRAPHENE_POINT_INIT(fade.origin.x, 0), to = GRAPHENE_POINT_INIT(w, 0);
  gtk_snapshot_append_linear_gradient(s, &fade, &from, &to, stops, 2);
}

ScrollingNoticeBar::ScrollingNoticeBar(ui::store::Container& container, std::function<void()> onTap)
    : Gtk::Box(Gtk::Orientation::VERTICAL), container_(container), on_tap_(std::move(onTap)) {
  InstallNoticeBarCss();
  pill_.add_css_class("zk-notice-bar");
  pill_.set_spacing(8);
  pill_.set_margin_bottom(8);
  megaphone_.set_from_icon_name("audio-volume-high-symbolic");
  megaphone_.add_css_class("zk-notice-megaphone");
  megaphone_.set_pixel_size(16);
  pill_.append(megaphone_);
  separator_.add_css_class("zk-notice-sep");
  separator_.set_valign(Gtk::Align::CENTER);
  pill_.append(separator_);
  marquee_.set_valign(Gtk::Align::CENTER);
  const auto pill = PillColour();
  Gdk::RGBA fade;
  fade.set_rgba(pill.r, pill.g, pill.b, pill.a);
  marquee_.setFade(fade);
  pill_.append(marquee_);
  chevron_.set_from_icon_name("go-next-symbolic");
  chevron_.add_css_class("zk-notice-chevron");
  chevron_.set_pixel_size(16);
  pill_.append(chevron_);
  auto click = Gtk::GestureClick::create();
  click->signal_released().connect([this](int, double, double) {
    if (on_tap_) on_tap_();
  });
  pill_.add_controller(click);
  pill_.set_cursor("pointer");
  widgets::SetAccessibleName(pill_, AppLocalizations::of().noticeCenter());
  append(pill_);
  // Hidden until applyNotices has a text to show.
  set_visible(false);
  active_ = container_.listen(dashboardUiActiveProvider, [this](auto*, const auto&) { SyncPlayback(); });
}

void ScrollingNoticeBar::applyNotices(const ui::Result<ui::Json>& notices) {
  // A failure also forgets the text, so the same notice arriving later counts as new and scrolls
  // from its beginning.
  if (!notices) {
    text_.reset();
    waiting_ = false;
    set_visible(false);
    SyncPlayback();
    return;
  }
  std::optional<std::string> text = newestNoticeText(*notices);
  // The same text again keeps the running scroll where it is.
  if (text == text_ && !waiting_) return;
  // The first answer gets here even when it holds no notice, because waiting_ is still true and
  // has to be cleared.
  text_ = std::move(text);
  waiting_ = false;
  set_visible(text_.has_value());
  if (text_) {
    // Stopping first clears the tick, so that SyncPlayback below begins a new run for the new
    // text.
    marquee_.setPlaying(false);
    marquee_.setText(*text_);
    widgets::SetAccessibleName(pill_, AppLocalizations::of().noticeCenter() + ": " + *text_);
  }
  SyncPlayback();
}

// Can be called after any change, since setPlaying ignores a state it is already in.
void ScrollingNoticeBar::SyncPlayback() {
  marquee_.setPlaying(text_.has_value() && container_.read(dashboardUiActiveProvider));
}

}  // namespace zelk::app::dashboard
