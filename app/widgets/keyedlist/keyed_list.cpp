/*
 * Animates a column of rows with two values for each, a growth between 0 and 1 and a vertical
 * slide, both advanced by one tick callback. An update runs the diff, carries the kept widgets
 * over and flags the places as changed; the next allocation compares old and new places and starts
 * the slides. The tick then asks for a layout or a redraw, and drawing clips, fades and shifts the
 * rows. Measuring, allocating and drawing all round height times growth in the same way, so the
 * rows meet without gaps.
 */
#include "app/widgets/keyedlist/keyed_list.h"

#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/motion/curve.h"

namespace zelk::app::widgets {
namespace {

// In pixels: a smaller change of place starts no slide, and a smaller remaining offset is not
// applied when drawing.
constexpr double kLeastMove = 1.0, kLeastTranslation = 0.5;

// There is no frame clock until the widget is realized. Both sources count microseconds on the
// same time scale, so a start taken from either can be compared with the tick's time.
int64_t Now(const Gtk::Widget& w) {
  auto clock = w.get_frame_clock();
  return clock ? clock->get_frame_time() : g_get_monotonic_time();
}

}  // namespace

KeyedAnimatedList::KeyedAnimatedList(RowBuilder build, std::chrono::milliseconds duration)
    : Glib::ObjectBase("ZelkKeyedAnimatedList"),
      build_(std::move(build)),
      duration_us_(std::chrono::duration_cast<std::chrono::microseconds>(MotionDuration(duration)).count()) {
  UnparentChildrenOnDestroy(*this);
}

KeyedAnimatedList::~KeyedAnimatedList() {
  // The callback captures this object, so it must not outlive it.
  if (tick_) remove_tick_callback(tick_);
  UnparentAll(*this);
}

KeyedAnimatedList::Entry* KeyedAnimatedList::Find(const std::string& key) {
  for (Entry& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}
const KeyedAnimatedList::Entry* KeyedAnimatedList::Find(const std::string& key) const {
  return const_cast<KeyedAnimatedList*>(this)->Find(key);
}

std::vector<KeyedRow> KeyedAnimatedList::rows() const {
  std::vector<KeyedRow> out;
  for (const Entry& e : entries_) out.push_back({e.key, e.removing});
  return out;
}

double KeyedAnimatedList::growthOf(const std::string& key) const {
  const Entry* e = Find(key);
  return e ? e->growth : 0;
}
double KeyedAnimatedList::slideOf(const std::string& key) const {
  const Entry* e = Find(key);
  return e ? e->slide : 0;
}

void KeyedAnimatedList::Animate(Entry& e, double to) {
  e.from = e.growth;
  e.to = to;
  e.grow_start = duration_us_ > 0 ? Now(*this) : -1;
  if (duration_us_ <= 0) e.growth = to;
}

void KeyedAnimatedList::setKeys(const std::vector<std::string>& keys) {
  // True for the very first call only. The generation tells a list that was never filled from one
  // that has been emptied since, whose new rows do animate.
  const bool first = entries_.empty() && generation_ == 0;
  const std::vector<KeyedStep> steps = KeyedDiff(rows(), keys);
  std::vector<Entry> next;
  next.reserve(steps.size());
  for (const KeyedStep& step : steps) {
    Entry* had = Find(step.row.key);
    // The copy takes growth, slide and last place along with the widget, so running animations go
    // on. Clearing the old pointer keeps the clean-up loop below from unparenting a widget still
    // in use.
    Entry e = had ? *had : Entry{};
    if (had) had->widget = nullptr;  // moved into the new list
    e.key = step.row.key;
    e.removing = step.row.removing;
    if (!e.widget) {
      e.widget = build_ ? build_(e.key) : nullptr;
      if (e.widget) e.widget->set_parent(*this);
      e.growth = first ? 1 : 0;
    }
    switch (step.change) {
      case KeyedChange::insert:
        if (!first) Animate(e, 1);
        break;
      case KeyedChange::remove:
        Animate(e, 0);
        break;
      case KeyedChange::revive:
        Animate(e, 1);
        break;
      case KeyedChange::none:
        break;
    }
    next.push_back(std::move(e));
  }
  // Rows of the old list the diff dropped have no widget left to keep.
  for (Entry& e : entries_)
    if (e.widget) e.widget->unparent();
  entries_ = std::move(next);
  ++generation_;
  moved_ = !first;
  if (!tick_)
    tick_ =
        add_tick_callback([this](const Glib::RefPtr<Gdk::FrameClock>& clock) { return Tick(clock->get_frame_time()); });
  queue_resize();
}

bool KeyedAnimatedList::Tick(int64_t now) {
  bool running = false, resized = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = *it;
    if (e.grow_start >= 0) {
      // A start time is set only when the duration is above zero, so this never divides by zero.
      // The clamp makes a late frame end exactly at 1.
      const double t =
          std::clamp(static_cast<double>(now - e.grow_start) / static_cast<double>(duration_us_), 0.0, 1.0);
      const Cubic& curve = e.to >= e.from ? curves::kEaseOutCubic : curves::kEaseInCubic;
      e.growth = e.from + (e.to - e.from) * curve(t);
      resized = true;
      if (t >= 1) {
        e.grow_start = -1;
        // Only a finished removal drops its row. Erasing already yields the next entry, so the
        // step at the loop's end is skipped.
        if (e.removing && e.to == 0) {
          if (e.widget) e.widget->unparent();
          it = entries_.erase(it);
          continue;
        }
      } else {
        running = true;
      }
    }
    if (e.slide_start >= 0) {
      const double t =
          std::clamp(static_cast<double>(now - e.slide_start) / static_cast<double>(duration_us_), 0.0, 1.0);
      e.slide = e.slide_from * (1 - curves::kEaseOutCubic(t));
      if (t >= 1) {
        e.slide_start = -1;
        e.slide = 0;
      } else {
        running = true;
      }
      queue_draw();
    }
    ++it;
  }
  // Growth changes the list's height and needs a new layout, while a slide only needs drawing
  // again.
  if (resized) queue_resize();
  // Slides begin in the allocation, so the tick stays alive while that comparison is still due,
  // even with nothing running.
  if (!running && !moved_) {
    tick_ = 0;
    return false;
  }
  return true;
}

void KeyedAnimatedList::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                                      int& minBaseline, int& natBaseline) const {
  minimum = natural = 0;
  minBaseline = natBaseline = -1;
  for (const Entry& e : entries_) {
    if (!e.widget) continue;
    int m, n, b1, b2;
    e.widget->measure(orientation, orientation == Gtk::Orientation::VERTICAL ? forSize : -1, m, n, b1, b2);
    if (orientation == Gtk::Orientation::HORIZONTAL) {
      minimum = std::max(minimum, m);
      natural = std::max(natural, n);
    } else {
      // Both sizes use the natural height: a row of 40 at growth 0.5 adds 20 to each.
      const int shown = static_cast<int>(std::lround(n * e.growth));
      minimum += shown;
      natural += shown;
    }
  }
}

void KeyedAnimatedList::size_allocate_vfunc(int width, int, int) {
  int y = 0;
  const int64_t now = Now(*this);
  for (Entry& e : entries_) {
    if (!e.widget) continue;
    int m, n, b1, b2;
    e.widget->measure(Gtk::Orientation::VERTICAL, width, m, n, b1, b2);
    // A row whose place moved after an update slides from where it was drawn.
    if (moved_ && e.placed) {
      // The offset still being drawn is included, so an interrupted slide goes on from where the
      // row is seen. A row at rest at 80 that moves to 0 starts with a slide of 80.
      const double delta = e.y + e.slide - y;
      if (std::abs(delta) >= kLeastMove && duration_us_ > 0) {
        e.slide_from = delta;
        e.slide = delta;
        e.slide_start = now;
      }
    }
    e.y = y;
    e.placed = true;
    // The row gets its full height even while it grows or shrinks, so its content isn't squeezed;
    // only the next row's place uses the reduced height.
    e.widget->size_allocate(Gdk::Rectangle(0, y, width, n), -1);
    y += static_cast<int>(std::lround(n * e.growth));
  }
  moved_ = false;
}

void KeyedAnimatedList::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  int y = 0;
  for (Entry& e : entries_) {
    if (!e.widget) continue;
    const int full = e.widget->get_height();
    const int shown = static_cast<int>(std::lround(full * e.growth));
    if (shown > 0) {
      gtk_snapshot_save(s);
      // The shift comes before the clip, so the clip rectangle travels with the row.
      if (std::abs(e.slide) >= kLeastTranslation) {
        graphene_point_t by = GRAPHENE_POINT_INIT(0, static_cast<float>(e.slide));
        gtk_snapshot_translate(s, &by);
      }
      // A growing or shrinking row shows its top part, faded with the same animation.
      const graphene_rect_t clip =
          GRAPHENE_RECT_INIT(0, static_cast<float>(y), static_cast<float>(get_width()), static_cast<float>(shown));
      gtk_snapshot_push_clip(s, &clip);
      if (e.growth < 1) gtk_snapshot_push_opacity(s, e.growth);
      snapshot_child(*e.widget, snapshot);
      // Pops must match the pushes: the opacity, if it was pushed, and then the clip.
      if (e.growth < 1) gtk_snapshot_pop(s);
      gtk_snapshot_pop(s);
      gtk_snapshot_restore(s);
    }
    y += shown;
  }
}

}  // namespace zelk::app::widgets
