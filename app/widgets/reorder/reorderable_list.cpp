/*
 * Stacks rows, lets one be lifted by a long press and dragged, and reports where it was dropped.
 * The gesture handlers keep the drag in dragged_ and offset_ and ask for a new allocation, which
 * places the rows from these two. Drop finds the landing index with the same DropIndex call as the
 * allocation, so the row lands where the gap was shown. A drop does not reorder the children
 * itself: the callback gets the two indices, and setRows can bring the new order.
 */
#include "app/widgets/reorder/reorderable_list.h"

#include <gtkmm/snapshot.h>

#include <algorithm>
#include <unordered_set>

#include "app/widgets/context/context.h"
#include "app/widgets/reorder/drop_index.h"

namespace zelk::app::widgets {
namespace {

int NaturalHeight(Gtk::Widget& row, int width) {
  int minimum = 0, natural = 0, b1 = 0, b2 = 0;
  row.measure(Gtk::Orientation::VERTICAL, width, minimum, natural, b1, b2);
  return natural;
}

}  // namespace

ReorderableList::ReorderableList(std::function<void(size_t, size_t)> onReorder)
    : Glib::ObjectBase("ZelkReorderableList"), on_reorder_(std::move(onReorder)) {
  UnparentChildrenOnDestroy(*this);
  long_press_ = Gtk::GestureLongPress::create();
  drag_ = Gtk::GestureDrag::create();
  // Ahead of the rows' own taps, which a recognised long press takes over.
  long_press_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  drag_->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
  // Grouped gestures share the state of a press, so claiming it in the long press keeps it for the
  // drag too.
  long_press_->group(drag_);
  drag_->signal_drag_begin().connect([this](double, double) { offset_ = 0; });
  long_press_->signal_pressed().connect([this](double, double y) {
    if (!enabled_) return;
    std::vector<Gtk::Widget*> rows = Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
      graphene_rect_t b;
      if (gtk_widget_compute_bounds(rows[i]->gobj(), gobj(), &b) && y >= b.origin.y && y < b.origin.y + b.size.height) {
        dragged_ = i;
        offset_ = 0;
        long_press_->set_state(Gtk::EventSequenceState::CLAIMED);
        queue_allocate();
        return;
      }
    }
  });
  drag_->signal_drag_update().connect([this](double, double dy) {
    if (!dragged_) return;
    // dy is counted from the press, not from the last update, so it replaces the offset.
    offset_ = dy;
    queue_allocate();
  });
  drag_->signal_drag_end().connect([this](double, double) {
    if (dragged_) Drop();
  });
  drag_->signal_cancel().connect([this](Gdk::EventSequence*) {
    // An interrupted drag puts the row back and reports nothing.
    dragged_.reset();
    queue_allocate();
  });
  add_controller(long_press_);
  add_controller(drag_);
}

ReorderableList::~ReorderableList() { UnparentAll(*this); }

void ReorderableList::append(Gtk::Widget& row) { row.set_parent(*this); }

void ReorderableList::clear() {
  dragged_.reset();
  while (Gtk::Widget* c = get_first_child()) c->unparent();
}

void ReorderableList::setRows(const std::vector<Gtk::Widget*>& rows) {
  std::vector<Gtk::Widget*> now;
  for (Gtk::Widget* c = get_first_child(); c; c = c->get_next_sibling()) now.push_back(c);
  if (now == rows) return;
  dragged_.reset();  // its index may name another row now
  const std::unordered_set<Gtk::Widget*> wanted(rows.begin(), rows.end());
  // Leavers go first, so that they don't stand between kept rows and make the sibling test below
  // fail.
  for (Gtk::Widget* c : now)
    if (!wanted.contains(c)) c->unparent();
  Gtk::Widget* previous = nullptr;
  for (Gtk::Widget* row : rows) {
    // From A, B, C to B, A, C only B moves: it has a sibling before it and goes to the start,
    // after which A and C already follow the right rows.
    if (row->get_parent() != this || row->get_prev_sibling() != previous) {
      if (previous) {
        row->insert_after(*this, *previous);
      } else {
        row->insert_at_start(*this);
      }
    }
    previous = row;
  }
}

// Hidden rows are left out, so dragged_ and the reported indices count visible rows only.
std::vector<Gtk::Widget*> ReorderableList::Rows() const {
  std::vector<Gtk::Widget*> rows;
  for (Gtk::Widget* c = const_cast<ReorderableList*>(this)->get_first_child(); c; c = c->get_next_sibling())
    if (c->get_visible()) rows.push_back(c);
  return rows;
}

std::vector<double> ReorderableList::Centres(int width) const {
  std::vector<double> centres;
  double top = 0;
  for (Gtk::Widget* row : Rows()) {
    const int h = NaturalHeight(*row, width);
    centres.push_back(top + h / 2.0);
    top += h;
  }
  return centres;
}

void ReorderableList::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural, int& minBaseline,
                                    int& natBaseline) const {
  minimum = natural = 0;
  minBaseline = natBaseline = -1;
  for (Gtk::Widget* row : Rows()) {
    int m = 0, n = 0, b1 = 0, b2 = 0;
    row->measure(o, o == Gtk::Orientation::VERTICAL ? forSize : -1, m, n, b1, b2);
    if (o == Gtk::Orientation::VERTICAL) {
      minimum += m;
      natural += n;
    } else {
      minimum = std::max(minimum, m);
      natural = std::max(natural, n);
    }
  }
}

void ReorderableList::size_allocate_vfunc(int width, int, int) {
  std::vector<Gtk::Widget*> rows = Rows();
  std::vector<int> heights, tops;
  int top = 0;
  for (Gtk::Widget* row : rows) {
    heights.push_back(NaturalHeight(*row, width));
    tops.push_back(top);
    top += heights.back();
  }
  // Rows may have been hidden since the lift, so the index is checked before use.
  const bool dragging = dragged_ && *dragged_ < rows.size();
  size_t from = 0, to = 0;
  if (dragging) {
    from = *dragged_;
    // With three rows 40 high, row 0 dragged down by 50 has its centre at 70, past 60 but not 100,
    // so it would land at 1 and row 1 moves from 40 up to 0. Row 2 dragged up by 50 has its centre
    // at 50, also lands at 1, and row 1 moves from 40 down to 80.
    to = DropIndex(Centres(width), from, tops[from] + heights[from] / 2.0 + offset_).value_or(from);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (dragging && i == from) continue;
    int y = tops[i];
    // The others make room where the dragged row would land.
    if (dragging && from < to && i > from && i <= to) y -= heights[from];
    if (dragging && to < from && i >= to && i < from) y += heights[from];
    rows[i]->size_allocate(Gtk::Allocation(0, y, width, heights[i]), -1);
  }
  if (!dragging) return;
  const float w = static_cast<float>(width), h = static_cast<float>(heights[from]);
  graphene_point_t centre = GRAPHENE_POINT_INIT(w / 2, static_cast<float>(tops[from] + offset_) + h / 2);
  graphene_point_t back = GRAPHENE_POINT_INIT(-w / 2, -h / 2);
  // The last step applies first: the row's middle goes to the origin, is scaled there and then
  // moved to its place, so it grows evenly on all sides. Each call takes over the transform it is
  // given, so nothing is freed here.
  GskTransform* t = gsk_transform_translate(nullptr, &centre);
  t = gsk_transform_scale(t, static_cast<float>(kLiftScale), static_cast<float>(kLiftScale));
  t = gsk_transform_translate(t, &back);
  gtk_widget_allocate(rows[from]->gobj(), width, heights[from], -1, t);
}

void ReorderableList::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  // The lifted row above the others.
  std::vector<Gtk::Widget*> rows = Rows();
  Gtk::Widget* lifted = dragged_ && *dragged_ < rows.size() ? rows[*dragged_] : nullptr;
  for (Gtk::Widget* row : rows)
    if (row != lifted) snapshot_child(*row, snapshot);
  if (lifted) snapshot_child(*lifted, snapshot);
}

void ReorderableList::Drop() {
  const size_t from = *dragged_;
  std::vector<double> centres = Centres(get_width());
  std::optional<size_t> to = from < centres.size() ? DropIndex(centres, from, centres[from] + offset_) : std::nullopt;
  // The drag ends before the callback runs, since that may change the rows.
  dragged_.reset();
  offset_ = 0;
  queue_allocate();
  if (to) on_reorder_(from, *to);
}

}  // namespace zelk::app::widgets
