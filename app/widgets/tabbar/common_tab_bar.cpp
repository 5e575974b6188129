/*
 * Draws a row of equal text segments with a sliding thumb under the highlighted one, and turns
 * presses, drags and taps into calls of `onChanged`. The drag gesture feeds `Down`, `Update`,
 * `End`, `Cancel` and `TapUp`, which change the pressed and highlighted entries; `Highlight` and
 * `PlayScale` then start frame callbacks that move and scale the thumb for the snapshot to paint.
 * The highlight may run ahead of `current_`, which input leaves alone: the owner confirms a choice
 * through `setCurrent`. Segments are stored by entry and spans by display position, so lookups
 * between them go through `DisplayOf`.
 */
#include "app/widgets/tabbar/common_tab_bar.h"

#include <gdkmm/frameclock.h>
#include <gtkmm/label.h>
#include <gtkmm/snapshot.h>

#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/motion/curve.h"
#include "app/widgets/theme/paint.h"

namespace zelk::app::widgets {
namespace {

// Critically damped: within 0.001 of its end after about 411 ms.
constexpr Spring kThumbSpring{1, 503.551, 44.8799, 0};
constexpr double kPressedScale = 0.95;
// The square of 50 pixels, so that `TooFar` needs no square root.
constexpr double kTooFarSquared = 2500;
constexpr double kDragSlop = 2;

// Adds the style sheet once per display, however many bars are built. Without a display nothing is
// recorded, so a later bar tries again. The display keeps its own reference to the provider, which
// allows the unref at the end.
void InstallSegmentCss() {
  static GdkDisplay* installed = nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || installed == display) return;
  installed = display;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider,
                                  "label.zk-segment { font-size: 13px; font-weight: 500; "
                                  "transition: opacity 470ms cubic-bezier(0.25, 0.1, 0.25, 1.0); }\n"
                                  "label.zk-segment.bold, label.zk-segment.highlighted { font-weight: 600; }\n"
                                  "label.zk-segment.faded { opacity: 0.2; }\n"
                                  "label.zk-segment.disabled { color: rgba(122, 122, 122, 0.451); }\n",
                                  -1);
  gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

// Relies on the constructor's order: the bold label is the overlay's main child and the visible
// one is the next sibling. Another overlay child put between them would break the cast's
// assumption.
Gtk::Label& VisibleLabel(Gtk::Overlay& segment) {
  // The overlay child drawn over the unseen bold copy that reserves the segment's size.
  return *static_cast<Gtk::Label*>(segment.get_child()->get_next_sibling());
}

ThumbRect LerpThumb(const ThumbRect& a, const ThumbRect& b, double t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.width + (b.width - a.width) * t,
          a.height + (b.height - a.height) * t};
}

// A negative `start` means the run has not begun: the first frame stores its own time and yields
// 0, so a delay before that frame does not skip part of the motion. Frame times are in
// microseconds.
double SecondsSince(const Glib::RefPtr<Gdk::FrameClock>& clock, int64_t& start) {
  const int64_t now = clock->get_frame_time();
  if (start < 0) start = now;
  return static_cast<double>(now - start) / 1e6;
}

}  // namespace

SegmentedBar::SegmentedBar(Options options) : Glib::ObjectBase("SegmentedBar"), options_(std::move(options)) {
  InstallSegmentCss();
  set_overflow(Gtk::Overflow::HIDDEN);
  for (size_t i = 0; i < options_.labels.size(); ++i) {
    auto* segment = Gtk::make_managed<Gtk::Overlay>();
    auto* bold = Gtk::make_managed<Gtk::Label>(options_.labels[i]);
    bold->add_css_class("zk-segment");
    bold->add_css_class("bold");
    // Opacity 0 hides the copy but still lets it be measured, so the segment does not change size
    // when its visible label turns bold.
    bold->set_opacity(0);
    segment->set_child(*bold);
    auto* label = Gtk::make_managed<Gtk::Label>(options_.labels[i]);
    label->add_css_class("zk-segment");
    segment->add_overlay(*label);
    SetAccessibleName(*segment, options_.labels[i]);
    segment->set_parent(*this);
    segments_.push_back(segment);
  }
  current_ = highlighted_ = options_.current;
  // An index outside the labels counts as no selection, the same rule as in `setCurrent`.
  if (current_ && (*current_ < 0 || *current_ >= static_cast<int>(segments_.size())))
    current_ = highlighted_ = std::nullopt;
  drag_ = Gtk::GestureDrag::create();
  drag_->set_button(GDK_BUTTON_PRIMARY);
  drag_->signal_drag_begin().connect([this](double x, double y) {
    start_x_ = x;
    start_y_ = y;
    moved_ = false;
    denied_ = !EntryAt(x, y);  // the gaps and the edges answer no input
    if (!denied_) Down(x, y);
  });
  drag_->signal_drag_update().connect([this](double dx, double dy) {
    if (denied_) return;
    // The slop applies only until the first real move; after that, coming back to the starting
    // point is still a drag and not a tap.
    if (!moved_ && std::hypot(dx, dy) < kDragSlop) return;
    moved_ = true;
    Update(start_x_ + dx, start_y_ + dy);
  });
  drag_->signal_drag_end().connect([this](double dx, double dy) {
    if (denied_) return;
    if (moved_) {
      End();
    } else {
      // `Cancel` must come first: it starts the thumb's return to full size and clears
      // `on_thumb_`, while `TapUp` gives up if the thumb still counts as dragged.
      Cancel();  // a tap: the drag gives way to it
      TapUp(start_x_ + dx, start_y_ + dy);
    }
  });
  add_controller(drag_);
  Restyle();
}

// The frame callbacks point at this object, and the segments were attached with `set_parent`, so
// both have to be undone by hand here.
SegmentedBar::~SegmentedBar() {
  if (travel_tick_) remove_tick_callback(travel_tick_);
  if (scale_tick_) remove_tick_callback(scale_tick_);
  for (Gtk::Overlay* s : segments_) s->unparent();
}

// Maps an entry to its place from the left, and back again, since the mirroring is its own
// inverse: of 4 entries in a right-to-left layout, entry 0 is at place 3 and place 3 holds entry
// 0.
int SegmentedBar::DisplayOf(int entry) const {
  const int n = static_cast<int>(segments_.size());
  return rtl() ? n - 1 - entry : entry;
}

std::optional<int> SegmentedBar::EntryAt(double x, double y) const {
  if (y < 0 || y >= height_) return std::nullopt;
  for (size_t k = 0; k < spans_.size(); ++k) {
    // The right edge is exclusive, and the pixel between two spans belongs to neither.
    if (x >= spans_[k].left && x < spans_[k].right) return DisplayOf(static_cast<int>(k));
  }
  return std::nullopt;
}

int SegmentedBar::entryForX(double x) const { return DisplayOf(closestSegment(spans_, x)); }

void SegmentedBar::setCurrent(std::optional<int> index) {
  if (index && (*index < 0 || *index >= static_cast<int>(segments_.size()))) index.reset();
  current_ = index;
  // During a thumb drag only `current_` changes, so the thumb is not pulled from under the
  // pointer. `onChanged` is not called for a change made here.
  if (!thumbDragging() && highlighted_ != index) Highlight(index);
  Restyle();
}

void SegmentedBar::Highlight(std::optional<int> entry) {
  if (entry == highlighted_) return;
  highlighted_ = entry;
  Restyle();
  // With no entry the thumb vanishes without travelling. With no spans yet, the first allocation
  // puts it straight in its place.
  if (!entry || spans_.empty()) {
    if (!entry) thumb_.reset();
    queue_draw();
    return;
  }
  // From where the thumb was drawn last, the spring from its start.
  from_ = thumb_ ? clampThumb(*thumb_, spans_) : thumbFor(spans_, DisplayOf(*entry), height_);
  travel_ = 0;
  travel_base_ = 0;
  // A callback already running is kept and restarts its clock on the next frame, so a change in
  // mid-flight continues from the drawn position.
  travel_start_ = -1;
  if (!travel_tick_) travel_tick_ = add_tick_callback(sigc::mem_fun(*this, &SegmentedBar::TravelTick));
}

bool SegmentedBar::TravelTick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const double t = SecondsSince(clock, travel_start_);
  // If `MotionDuration` turns a millisecond into zero, the thumb jumps to its end on the first
  // frame.
  const bool done = kThumbSpring.settled(t) || MotionDuration(std::chrono::milliseconds(1)).count() == 0;
  travel_ = done ? 1 : kThumbSpring(t);
  if (highlighted_ && from_ && !spans_.empty()) {
    const double span = 1 - travel_base_;
    // Rescales what is left of the run to 0..1 after a layout change. With a base of 0.4, a travel
    // of 0.7 gives 0.3 / 0.6 = 0.5, halfway from the new start.
    const double local = span > 0 ? (travel_ - travel_base_) / span : 1;
    thumb_ = LerpThumb(*from_, thumbFor(spans_, DisplayOf(*highlighted_), height_), local);
  }
  queue_draw();
  if (!done) return true;
  // Returning false removes the callback, so the id is cleared for `Highlight` to add a new one
  // and for the destructor not to remove a dead one.
  travel_tick_ = 0;
  from_.reset();
  return false;
}

void SegmentedBar::PlayScale(bool expand) {
  // Starts from the scale now drawn, so a release during the shrink does not jump.
  scale_from_ = scale_;
  scale_to_ = expand ? 1.0 : kPressedScale;
  scale_start_ = -1;
  if (!scale_tick_) scale_tick_ = add_tick_callback(sigc::mem_fun(*this, &SegmentedBar::ScaleTick));
}

bool SegmentedBar::ScaleTick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  const double t = SecondsSince(clock, scale_start_);
  const bool done = kThumbSpring.settled(t) || MotionDuration(std::chrono::milliseconds(1)).count() == 0;
  scale_ = scale_from_ + (scale_to_ - scale_from_) * (done ? 1 : kThumbSpring(t));
  queue_draw();
  if (!done) return true;
  scale_tick_ = 0;
  return false;
}

void SegmentedBar::Restyle() {
  for (size_t i = 0; i < segments_.size(); ++i) {
    const int entry = static_cast<int>(i);
    const bool enabled = !options_.disabled.count(entry);
    const bool highlighted = highlighted_ == entry;
    Gtk::Label& label = VisibleLabel(*segments_[i]);
    auto mark = [&](const char* css, bool on) {
      if (on) {
        label.add_css_class(css);
      } else {
        label.remove_css_class(css);
      }
    };
    mark("highlighted", highlighted);
    mark("faded", pressed_ == entry && !highlighted && enabled);
    mark("disabled", !enabled);
    // Assistive tools are told the confirmed entry, not the highlighted one, which may still be
    // moving under the pointer.
    gtk_accessible_update_state(GTK_ACCESSIBLE(segments_[i]->gobj()), GTK_ACCESSIBLE_STATE_SELECTED, current_ == entry,
                                -1);
  }
  queue_draw();
}

void SegmentedBar::Down(double x, double y) {
  const std::optional<int> v = EntryAt(x, y);
  // Decided once per press: a press on the highlighted entry drags the thumb, any other only marks
  // the entry under the pointer.
  on_thumb_ = v == highlighted_;
  on_disabled_ = v && options_.disabled.count(*v);
  if (on_disabled_) return;
  pressed_ = v;
  if (thumbDragging()) PlayScale(false);
  Restyle();
}

void SegmentedBar::Update(double x, double y) {
  if (on_disabled_) return;
  const int v = entryForX(x);
  // Over a disabled entry the last state stays, so a dragged thumb waits at the last enabled
  // entry.
  if (options_.disabled.count(v)) return;
  if (thumbDragging()) {
    pressed_ = v;
    Highlight(v);
  } else {
    // Moving too far away drops the press, and coming back within range takes it up again.
    pressed_ = TooFar(x, y) ? std::nullopt : std::optional<int>(v);
  }
  Restyle();
}

void SegmentedBar::End() {
  if (thumbDragging()) {
    PlayScale(true);
    on_thumb_.reset();
    pressed_.reset();
    Restyle();
    if (highlighted_ && highlighted_ != current_ && options_.onChanged) options_.onChanged(*highlighted_);
    return;
  }
  // Copied because the gesture's state is cleared before `onChanged` runs; the owner may call
  // `setCurrent` from there.
  const std::optional<int> chosen = pressed_;
  on_thumb_.reset();
  pressed_.reset();
  if (chosen) Highlight(chosen);
  Restyle();
  if (chosen && chosen != current_ && options_.onChanged) options_.onChanged(*chosen);
}

void SegmentedBar::Cancel() {
  if (thumbDragging()) PlayScale(true);
  pressed_.reset();
  on_thumb_.reset();
  Restyle();
}

// Unlike `End`, this leaves the highlight alone: after a tap the thumb moves when the owner calls
// `setCurrent`.
void SegmentedBar::TapUp(double x, double) {
  if (thumbDragging()) return;
  const int v = entryForX(x);
  pressed_.reset();
  Restyle();
  if (v != current_ && !options_.disabled.count(v) && options_.onChanged) options_.onChanged(v);
}

bool SegmentedBar::TooFar(double x, double y) const {
  const double w = get_width(), h = get_height();
  // The distance outside the bar on each axis, 0 within it. In a bar 200 wide, x = 230 gives 130 -
  // 100 = 30; with 40 in y the sum is exactly 2500, which is not yet too far.
  const double dx = std::max(0.0, std::abs(x - w / 2) - w / 2), dy = std::max(0.0, std::abs(y - h / 2) - h / 2);
  return dx * dx + dy * dy > kTooFarSquared;
}

void SegmentedBar::measure_vfunc(Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimumBaseline,
                                 int& naturalBaseline) const {
  minimumBaseline = naturalBaseline = -1;
  int widestMin = 0, widestNat = 0, tallest = 0;
  for (Gtk::Overlay* s : segments_) {
    int m = 0, n = 0, b1 = 0, b2 = 0;
    s->measure(orientation, -1, m, n, b1, b2);
    widestMin = std::max(widestMin, m);
    widestNat = std::max(widestNat, n);
    tallest = std::max(tallest, n);
  }
  const int count = static_cast<int>(segments_.size());
  if (orientation == Gtk::Orientation::VERTICAL) {
    minimum = natural = std::max(static_cast<int>(kSegmentMinHeight), tallest);
    return;
  }
  const int gaps = std::max(0, count - 1);
  // Every segment gets the width of the widest, plus one pixel for each gap: three segments have
  // two gaps.
  minimum = count ? (widestMin + static_cast<int>(kSegmentExtraWidth)) * count + gaps : 0;
  natural = count ? (widestNat + static_cast<int>(kSegmentExtraWidth)) * count + gaps : 0;
}

void SegmentedBar::size_allocate_vfunc(int width, int height, int) {
  const int n = static_cast<int>(segments_.size());
  const SegmentedLayout layout = segmentedLayout(n, 0, width, width);
  height_ = height;
  spans_.clear();
  for (int k = 0; k < n; ++k) {
    const double left = k * (layout.segment + 1);
    spans_.push_back({left, left + layout.segment});
    const int entry = DisplayOf(k);
    // Both edges are rounded, not the width, so errors do not add up along the bar. With segments
    // of 33.4, the second runs from 34.4 to 67.8 and is given 34 to 68.
    const int x = static_cast<int>(std::lround(left));
    const int right = static_cast<int>(std::lround(left + layout.segment));
    segments_[static_cast<size_t>(entry)]->size_allocate(Gtk::Allocation(x, 0, right - x, height), -1);
  }
  if (!highlighted_ || spans_.empty()) {
    thumb_.reset();
  } else if (travel_tick_ && thumb_) {
    // The layout changed in flight: aim at the new place over the rest of the run.
    from_ = clampThumb(*thumb_, spans_);
    travel_base_ = travel_;
  } else {
    thumb_ = thumbFor(spans_, DisplayOf(*highlighted_), height_);
  }
}

void SegmentedBar::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  const int n = static_cast<int>(segments_.size());
  // The track: clipped to its rounded shape, with no fill of its own.
  graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(get_width()), static_cast<float>(get_height()));
  GskRoundedRect track;
  gsk_rounded_rect_init_from_rect(&track, &bounds, 9);
  gtk_snapshot_push_rounded_clip(s, &track);
  if (thumb_ && highlighted_) {
    const ThumbRect t = scaleThumb(*thumb_, scale_, DisplayOf(*highlighted_), n);
    // Half a pixel larger on each side, with the radius grown to match, so that a thin rim shows
    // around the thumb painted over it.
    const Rect outline{t.x - 0.5, t.y - 0.5, t.width + 1, t.height + 1};
    PaintSquircle(s, outline, {8.5, 8.5, 8.5, 8.5}, colour::Color{0, 0, 0, 10.0 / 255});
    PaintSquircle(s, {t.x, t.y, t.width, t.height}, {8, 8, 8, 8}, options_.thumbColor);
  }
  for (int i = 0; i < n; ++i) {
    Gtk::Overlay& seg = *segments_[static_cast<size_t>(i)];
    // Needs `pressed_`, which `End` clears, so on release the label is back at full size at once
    // while the thumb still springs back.
    const bool shrink = thumbDragging() && highlighted_ == i && pressed_ == i;
    if (!shrink || scale_ == 1) {
      snapshot_child(seg, snapshot);
      continue;
    }
    // The held segment's content shrinks with the thumb, about the bar's end it sits at.
    const int display = DisplayOf(i);
    const double w = seg.get_width(), h = seg.get_height();
    double ax = 0;
    if (display == n - 1 && display != 0) {
      ax = w;
    } else if (display != 0) {
      ax = w / 2;
    }
    const double x0 = spans_[static_cast<size_t>(display)].left;
    gtk_snapshot_save(s);
    // Moving to the anchor, scaling and moving back leaves the anchor in place: for a middle
    // segment from 100 to 180 at scale 0.95, 140 stays and the left edge goes to 102.
    graphene_point_t to{static_cast<float>(x0 + ax), static_cast<float>(h / 2)};
    gtk_snapshot_translate(s, &to);
    gtk_snapshot_scale(s, static_cast<float>(scale_), static_cast<float>(scale_));
    graphene_point_t back{static_cast<float>(-(x0 + ax)), static_cast<float>(-h / 2)};
    gtk_snapshot_translate(s, &back);
    snapshot_child(seg, snapshot);
    gtk_snapshot_restore(s);
  }
  gtk_snapshot_pop(s);
}

}  // namespace zelk::app::widgets
