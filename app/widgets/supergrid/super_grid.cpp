/*
 * Lets the user reorder a grid by dragging and delete tiles, while the editable ones jiggle. The
 * inner Grid keeps its committed layout during a gesture: the tiles are measured once, then order_
 * changes and Transform glides them by drawing offsets. On release DragEnd builds the new list,
 * Tick runs the landing spring, and FinishLanding hands the list to Commit, which reorders the
 * real children. A deletion also goes through Transform and Commit. order_ holds indices into
 * items_ and tiles_, which run in step between commits; ResetDragState brings the drag fields back
 * to rest.
 */
#include "app/widgets/supergrid/super_grid.h"

#include <gdkmm/frameclock.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/widgetpaintable.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/grid/grid_slots.h"
#include "app/widgets/motion/curve.h"

namespace zelk::app::widgets {
namespace {

// Overshoots a little before it settles.
constexpr Cubic kGlideCurve{0.22, 0.72, 0.24, 1.08};
constexpr Spring kLandingSpring{1, 180, 18, 0};
constexpr double kShakePeriod = 0.48;
constexpr guint kHoverMs = 120;

// Frame time is in microseconds. A negative start means not begun: the first call stores the time
// and returns 0.
double Seconds(const Glib::RefPtr<Gdk::FrameClock>& clock, int64_t& start) {
  const int64_t now = clock->get_frame_time();
  if (start < 0) start = now;
  return static_cast<double>(now - start) / 1e6;
}

}  // namespace

SuperGrid::SuperGrid(std::vector<SuperGridTile> children, int crossAxisCount, double mainAxisSpacing,
                     double crossAxisSpacing, std::function<void()> onChanged, std::string removeTooltip)
    : Glib::ObjectBase("SuperGrid"),
      items_(std::move(children)),
      working_(items_),
      count_(std::max(1, crossAxisCount)),
      main_spacing_(mainAxisSpacing),
      cross_spacing_(crossAxisSpacing),
      on_changed_(std::move(onChanged)),
      remove_tooltip_(std::move(removeTooltip)),
      glide_(*this, std::chrono::milliseconds(420)) {
  Build();
  glide_.onValue([this](double v) {
    const double t = kGlideCurve(v);
    for (auto& [j, fromTo] : glides_) {
      const auto& [from, to] = fromTo;
      // An offset counts from the tile's committed place: halfway from 10 to 30 it is 20, and
      // where t passes 1 the tile goes beyond its goal before it returns.
      tiles_[static_cast<size_t>(j)]->setOffset(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
    }
    queue_draw();
  });
  glide_.onStatus([this](Animation::Status status) {
    if (status != Animation::Status::completed || !glide_done_) return;
    // Moved out before the call, because the callback may reset the drag state or commit, and must
    // not find itself still stored.
    auto done = std::move(glide_done_);
    glide_done_ = nullptr;
    done(true);
  });
  tick_ = add_tick_callback(sigc::mem_fun(*this, &SuperGrid::Tick));
}

SuperGrid::~SuperGrid() {
  // The tick and the timer hold a bare pointer to this, so they go first. The glide's callback is
  // dropped uncalled, as it works on the tiles; waiters for a landing are told false.
  if (tick_) remove_tick_callback(tick_);
  if (hover_timer_) g_source_remove(hover_timer_);
  glide_.stop();
  glide_done_ = nullptr;
  for (auto& waiter : landing_waiters_) waiter(false);
  if (grid_) grid_->unparent();
}

void SuperGrid::Build() {
  grid_ = Gtk::make_managed<Grid>(count_, main_spacing_, cross_spacing_);
  grid_->set_parent(*this);
  for (size_t i = 0; i < items_.size(); ++i) {
    auto* tile = Gtk::make_managed<DeletableTile>(*items_[i].content, remove_tooltip_, nullptr);
    auto drag = Gtk::GestureDrag::create();
    drag->set_button(GDK_BUTTON_PRIMARY);
    // A drag starts with the first movement; a press on the badge is the badge's.
    Gtk::GestureDrag* gesture = drag.get();  // the gesture's own callbacks hold no reference to it
    drag->signal_drag_begin().connect([gesture, tile](double x, double y) {
      const Gtk::Button& badge = tile->badge();
      graphene_rect_t r;
      if (badge.get_visible() && gtk_widget_compute_bounds(GTK_WIDGET(badge.gobj()), GTK_WIDGET(tile->gobj()), &r) &&
          x >= r.origin.x && x < r.origin.x + r.size.width && y >= r.origin.y && y < r.origin.y + r.size.height) {
        gesture->set_state(Gtk::EventSequenceState::DENIED);
      }
    });
    drag->signal_drag_update().connect([this, gesture, tile](double dx, double dy) {
      // Starts at the first real movement, and not while a tile lands, this tile shrinks or a
      // deletion closes its gap. If DragStarted could not measure the layout, drag_index_ is still
      // -1 and the next movement tries again.
      if (!dragging_ && (dx != 0 || dy != 0) && drag_index_ < 0 && !landing() && !tile->deleting() && !pending_) {
        auto it = std::find(tiles_.begin(), tiles_.end(), tile);
        double x = 0, y = 0;
        if (it != tiles_.end() && gesture->get_start_point(x, y))
          DragStarted(static_cast<int>(it - tiles_.begin()), x, y);
      }
      DragUpdate(dx, dy);
    });
    drag->signal_drag_end().connect([this](double, double) {
      if (dragging_) DragEnd();
    });
    tile->add_controller(drag);
    // Its committed index changes with every commit: looked up when it has shrunk away.
    tile->setOnDelete([this, tile] {
      auto it = std::find(tiles_.begin(), tiles_.end(), tile);
      if (it != tiles_.end()) Delete(static_cast<int>(it - tiles_.begin()));
    });
    tiles_.push_back(tile);
    grid_->append(*tile, items_[i].item);
  }
  order_.resize(items_.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
  ResetDragState();
}

void SuperGrid::landingDone(std::function<void(bool)> then) {
  if (!landing()) {
    then(true);
    return;
  }
  landing_waiters_.push_back(std::move(then));
}

bool SuperGrid::CaptureLayout() {
  if (!grid_ || grid_->get_width() <= 0) return false;
  // Collected apart and stored at the end, so that a tile that cannot be measured leaves boxes_ as
  // it was. The boxes are in the grid's coordinates and leave out the tiles' drawing offsets.
  std::vector<Box> boxes;
  for (DeletableTile* tile : tiles_) {
    graphene_rect_t r;
    if (!tile->get_mapped() || !gtk_widget_compute_bounds(GTK_WIDGET(tile->gobj()), GTK_WIDGET(grid_->gobj()), &r))
      return false;
    boxes.push_back({r.origin.x, r.origin.y, r.size.width, r.size.height});
  }
  boxes_ = std::move(boxes);
  grid_width_ = grid_->get_width();
  return true;
}

void SuperGrid::DragStarted(int index, double x, double y) {
  // Before the capture, since it clears boxes_.
  ResetDragState();
  if (!CaptureLayout()) return;  // the drag shows, but nothing moves
  dragging_ = true;
  drag_index_ = index;
  drag_position_ = static_cast<int>(std::find(order_.begin(), order_.end(), index) - order_.begin());
  target_x_ = drag_x_ = boxes_[static_cast<size_t>(index)].x;
  target_y_ = drag_y_ = boxes_[static_cast<size_t>(index)].y;
  grab_x_ = x;
  grab_y_ = y;
  Restyle();
}

void SuperGrid::DragUpdate(double dx, double dy) {
  if (!dragging_) return;
  const Box& start = boxes_[static_cast<size_t>(drag_index_)];
  drag_x_ = start.x + dx;
  drag_y_ = start.y + dy;
  // The tile's corner plus the grab point is the pointer: a box at x 200 moved by 30 and grabbed
  // at 15 gives 245.
  const std::optional<int> over = TileAt(drag_x_ + grab_x_, drag_y_ + grab_y_);
  if (over && *over != drag_index_ && *over != entered_) ScheduleHover(*over);
  entered_ = over && *over != drag_index_ ? *over : -1;
  queue_draw();
}

std::optional<int> SuperGrid::TileAt(double x, double y) const {
  for (size_t j = 0; j < boxes_.size() && j < tiles_.size(); ++j) {
    const Box& b = boxes_[j];
    // Tiles are hit where they are drawn now, also in mid-glide. The dragged tile's own slot can
    // match too, and DragUpdate counts that as over no tile.
    const double left = b.x + tiles_[j]->offsetX(), top = b.y + tiles_[j]->offsetY();
    if (x >= left && x < left + b.width && y >= top && y < top + b.height) return static_cast<int>(j);
  }
  return std::nullopt;
}

void SuperGrid::ScheduleHover(int index) {
  if (hover_timer_) g_source_remove(hover_timer_);
  hover_index_ = index;
  hover_timer_ = g_timeout_add(
      kHoverMs,
      [](gpointer self) -> gboolean {
        auto* grid = static_cast<SuperGrid*>(self);
        // Cleared first: the source ends with this call, and its id must not be removed again
        // later.
        grid->hover_timer_ = 0;
        grid->Hover(grid->hover_index_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void SuperGrid::Hover(int index) {
  if (!dragging_ || drag_index_ < 0 || drag_index_ >= static_cast<int>(boxes_.size())) return;
  auto it = std::find(order_.begin(), order_.end(), index);
  if (it == order_.end()) return;
  const int p = static_cast<int>(it - order_.begin());
  const int c = drag_position_;
  if (p == c) return;
  // p was taken before the erase, so the tile ends up in the very slot of the one hovered: in 0 1
  // 2 3, dragging 0 over 2 gives 1 2 0 3.
  order_.erase(order_.begin() + c);
  order_.insert(order_.begin() + p, drag_index_);
  drag_position_ = p;
  Transform(nullptr);
}

void SuperGrid::Transform(std::function<void(bool)> done) {
  if (boxes_.size() != tiles_.size() || grid_width_ <= 0) {
    if (done) done(false);
    return;
  }
  std::vector<int> spans;
  std::vector<double> extents;
  for (int j : order_) {
    spans.push_back(std::min(items_[static_cast<size_t>(j)].item.crossAxisCellCount, count_));
    extents.push_back(boxes_[static_cast<size_t>(j)].height);
  }
  const GridGeometry geometry = packGridSlots(spans, count_, extents, grid_width_, cross_spacing_, main_spacing_);
  glides_.clear();
  for (size_t k = 0; k < order_.size(); ++k) {
    const int j = order_[k];
    const double x = geometry.slots[k].column * geometry.stride, y = geometry.slots[k].top;
    // During a deletion drag_position_ is -1 and no slot matches.
    if (static_cast<int>(k) == drag_position_) {
      target_x_ = x;
      target_y_ = y;
    }
    const Box& placed = boxes_[static_cast<size_t>(j)];
    DeletableTile& tile = *tiles_[static_cast<size_t>(j)];
    // Starts from the present offset, so a glide cut short goes on from where the tile is drawn. A
    // tile placed at x 100 whose new slot is at 0 goes to offset -100.
    glides_[j] = {Box{tile.offsetX(), tile.offsetY(), 0, 0}, Box{x - placed.x, y - placed.y, 0, 0}};
  }
  if (glide_done_) {
    auto previous = std::move(glide_done_);
    glide_done_ = nullptr;
    previous(false);  // a newer glide takes over
  }
  glide_done_ = std::move(done);
  glide_.stop();
  glide_.setValue(0);
  glide_.forward();
}

void SuperGrid::DragEnd() {
  dragging_ = false;
  if (hover_timer_) {
    g_source_remove(hover_timer_);
    hover_timer_ = 0;
  }
  const int b = drag_index_, c = drag_position_;
  const int n = static_cast<int>(items_.size());
  if (b < 0 || b >= n || c < 0 || c >= n) {
    ResetDragState();
    return;
  }
  std::vector<SuperGridTile> list = items_;
  SuperGridTile moved = list[static_cast<size_t>(b)];
  // One item moves, so the list comes to match order_: A B C D with b 0 and c 2 becomes B C A D.
  list.erase(list.begin() + b);
  list.insert(list.begin() + c, moved);
  working_ = list;
  landing_list_ = std::move(list);
  landing_index_ = b;
  land_from_x_ = drag_x_;
  land_from_y_ = drag_y_;
  land_value_ = 0;
  land_start_ = -1;
  grid_->set_can_target(false);  // the grid rests while the tile lands
  Restyle();
}

void SuperGrid::FinishLanding(bool committed) {
  if (!landing()) return;
  // Reset before Commit, whose Restyle would otherwise blank the tile that now has this index.
  landing_index_ = -1;
  grid_->set_can_target(true);
  if (committed) {
    glides_.clear();
    Commit(std::move(landing_list_));
  } else {
    ResetDragState();
  }
  landing_list_.clear();
  auto waiters = std::move(landing_waiters_);
  landing_waiters_.clear();
  for (auto& w : waiters) w(committed);
}

void SuperGrid::Delete(int index) {
  DeletableTile& tile = *tiles_[static_cast<size_t>(index)];
  // One deletion at a time; a tile that stays is shown again.
  if (dragging_ || landing() || pending_ || !CaptureLayout()) {
    tile.restore();
    return;
  }
  auto it = std::find(order_.begin(), order_.end(), index);
  if (it == order_.end()) {
    tile.restore();
    return;
  }
  // The remaining entries keep their old indices, so Transform can still look up boxes_ and
  // tiles_: deleting 1 from 0 1 2 leaves 0 2.
  order_.erase(it);
  std::vector<SuperGridTile> rest = items_;
  rest.erase(rest.begin() + index);
  pending_ = rest;
  drag_position_ = -1;
  Transform([this, gone = &tile](bool ran) {
    if (!ran || !pending_) {
      pending_.reset();
      gone->restore();
      ResetDragState();
      return;
    }
    auto at = std::find(tiles_.begin(), tiles_.end(), gone);
    // Taken out of tiles_ before the grid lets go of it, so that Commit and Restyle do not touch a
    // tile that is gone.
    if (at != tiles_.end()) tiles_.erase(at);
    grid_->remove(*gone);
    std::vector<SuperGridTile> list = std::move(*pending_);
    pending_.reset();
    Commit(std::move(list));
  });
}

void SuperGrid::Commit(std::vector<SuperGridTile> list) {
  // The tiles follow their contents into the new order.
  std::vector<DeletableTile*> next;
  // Matched by the address of the content, so two items must not share a widget. An item without a
  // tile adds none.
  for (const SuperGridTile& t : list) {
    auto it = std::find_if(tiles_.begin(), tiles_.end(), [&](DeletableTile* d) { return &d->content() == t.content; });
    if (it != tiles_.end()) next.push_back(*it);
  }
  tiles_ = std::move(next);
  std::vector<Gtk::Widget*> widgets(tiles_.begin(), tiles_.end());
  grid_->reorder(widgets);
  items_ = std::move(list);
  working_ = items_;
  order_.resize(items_.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
  // The offsets drop to 0 together with the reorder, so the tiles stay where the glide left them.
  // The callback comes after, when the new order is in place.
  ResetDragState();
  if (on_changed_) on_changed_();
}

void SuperGrid::ResetDragState() {
  glides_.clear();  // first: setting the glide's value moves the tiles it names
  glide_.stop();
  glide_.setValue(0);
  boxes_.clear();
  grid_width_ = 0;
  drag_index_ = drag_position_ = entered_ = -1;
  target_x_ = target_y_ = drag_x_ = drag_y_ = 0;
  for (DeletableTile* t : tiles_) t->setOffset(0, 0);
  Restyle();
}

void SuperGrid::Restyle() {
  for (size_t j = 0; j < tiles_.size(); ++j) {
    DeletableTile& t = *tiles_[j];
    const int i = static_cast<int>(j);
    t.setEditable(!landing() && i != drag_index_);
    t.setPlaceholder(dragging_ && i == drag_index_);
    t.setBlank(landing() && i == landing_index_);
  }
  queue_draw();
}

bool SuperGrid::Tick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
  // The fraction of the period gone by: 0.6 s leaves 0.12 of 0.48, which is 0.25.
  shake_ = std::fmod(Seconds(clock, shake_start_), kShakePeriod) / kShakePeriod;
  for (size_t j = 0; j < tiles_.size(); ++j) {
    DeletableTile& t = *tiles_[j];
    // Swings by 0.01 radians, about 0.6 degrees, with a phase that differs from tile to tile so
    // that they do not move as one.
    t.setRotation(t.editable() && !t.deleting() ? 0.01 * std::sin(2 * M_PI * shake_ + 1.7 * static_cast<double>(j))
                                                : 0);
  }
  if (landing()) {
    const double s = Seconds(clock, land_start_);
    // When MotionDuration gives 0 the landing ends on its first tick. The value is then set to
    // exactly 1, so the tile stops on its target.
    const bool settled = kLandingSpring.settled(s) || MotionDuration(std::chrono::milliseconds(1)).count() == 0;
    land_value_ = settled ? 1 : kLandingSpring(s);
    queue_draw();
    if (settled) FinishLanding(true);
  } else if (dragging_) {
    queue_draw();
  }
  return true;
}

void SuperGrid::PaintLifted(GtkSnapshot* s, DeletableTile& tile, double x, double y, double lift) {
  const float w = static_cast<float>(tile.get_width()), h = static_cast<float>(tile.get_height());
  // While landing, the lift is 1 less the spring's value and falls below 0 if the spring passes 1;
  // the clamp keeps the scale from going under 1.
  const double t = std::clamp(lift, 0.0, 1.0);
  gtk_snapshot_save(s);
  graphene_point_t centre{static_cast<float>(x) + w / 2, static_cast<float>(y) + h / 2};
  gtk_snapshot_translate(s, &centre);
  const float k = static_cast<float>(1 + 0.03 * t);
  gtk_snapshot_scale(s, k, k);
  graphene_point_t back{-w / 2, -h / 2};
  gtk_snapshot_translate(s, &back);
  graphene_rect_t r = GRAPHENE_RECT_INIT(0, 0, w, h);
  GskRoundedRect rounded;
  gsk_rounded_rect_init_from_rect(&rounded, &r, 16);
  // The elevation-8 shadows, faded in with the lift.
  const struct { float dy, blur, spread, alpha; } shadows[] = {{5, 5, -3, 0.2f}, {8, 10, 1, 0.14f}, {3, 14, 2, 0.12f}};
  for (const auto& sh : shadows) {
    GdkRGBA colour{0, 0, 0, sh.alpha * static_cast<float>(t)};
    if (t > 0)
      gtk_snapshot_append_outset_shadow(s, &rounded, &colour, 0, sh.dy * static_cast<float>(t), sh.spread, sh.blur);
  }
  gtk_snapshot_push_rounded_clip(s, &rounded);
  // Paints the content and not the tile, whose own drawing is faded during the drag and blank
  // during the landing.
  auto paintable = Gtk::WidgetPaintable::create(tile.content());
  gdk_paintable_snapshot(GDK_PAINTABLE(paintable->gobj()), s, w, h);
  gtk_snapshot_pop(s);
  gtk_snapshot_restore(s);
}

void SuperGrid::measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural,
                              int& minimumBaseline, int& naturalBaseline) const {
  grid_->measure(orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
}

void SuperGrid::size_allocate_vfunc(int width, int height, int baseline) {
  grid_->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

void SuperGrid::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  // The grid goes first, so the lifted tile lies above the others.
  snapshot_child(*grid_, snapshot);
  GtkSnapshot* s = snapshot->gobj();
  if (dragging_ && drag_index_ >= 0 && drag_index_ < static_cast<int>(tiles_.size())) {
    PaintLifted(s, *tiles_[static_cast<size_t>(drag_index_)], drag_x_, drag_y_, 1);
  } else if (landing() && landing_index_ < static_cast<int>(tiles_.size())) {
    const double x = land_from_x_ + (target_x_ - land_from_x_) * land_value_;
    const double y = land_from_y_ + (target_y_ - land_from_y_) * land_value_;
    PaintLifted(s, *tiles_[static_cast<size_t>(landing_index_)], x, y, 1 - land_value_);
  }
}

}  // namespace zelk::app::widgets
