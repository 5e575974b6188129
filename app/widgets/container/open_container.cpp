#include "app/widgets/container/open_container.h"

#include <gtkmm/gestureclick.h>
#include <gtkmm/snapshot.h>

#include <algorithm>

#include "app/widgets/context/context.h"
#include "app/widgets/navigation/navigator.h"

namespace zelk::app::widgets {
namespace {

// Gives an empty box when GTK cannot relate the two widgets; the zero width later keeps the row's
// copy from being drawn.
Rect BoundsIn(const Gtk::Widget& widget, const Gtk::Widget& target) {
  graphene_rect_t r;
  if (!gtk_widget_compute_bounds(const_cast<GtkWidget*>(widget.gobj()), const_cast<GtkWidget*>(target.gobj()), &r))
    return {};
  return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

void MeasureChild(const Gtk::Widget* child, Gtk::Orientation o, int forSize, int& minimum, int& natural) {
  int b1, b2;
  minimum = natural = 0;
  if (child) child->measure(o, forSize, minimum, natural, b1, b2);
}

// Out of the accessibility tree: a widget that is not shown has no name to read.
void SetHidden(Gtk::Widget& widget, bool hidden) {
  gtk_accessible_update_state(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_STATE_HIDDEN, hidden ? TRUE : FALSE, -1);
}

void AppendColor(GtkSnapshot* snapshot, const Color& c, float width, float height) {
  const GdkRGBA rgba{static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b),
                     static_cast<float>(c.a)};
  const graphene_rect_t r = GRAPHENE_RECT_INIT(0, 0, width, height);
  gtk_snapshot_append_color(snapshot, &rgba, &r);
}

}  // namespace

OpenContainer::OpenContainer(OpenContainerOptions options)
    : Glib::ObjectBase("ZelkOpenContainer"),
      options_(std::move(options)),
      self_(std::make_shared<OpenContainer*>(this)) {
  UnparentChildrenOnDestroy(*this);
  closed_ = options_.closedBuilder([this] { openContainer(); });
  closed_->set_parent(*this);
  // A tap anywhere on the closed widget opens the container; its own controls keep their clicks.
  auto tap = Gtk::GestureClick::create();
  tap->signal_released().connect([this](int, double, double) { openContainer(); });
  add_controller(tap);
}

// The cell is cleared before the children go, so a page that holds a lock on it finds null instead
// of a half-destroyed container.
OpenContainer::~OpenContainer() {
  *self_ = nullptr;
  UnparentAll(*this);
}

// The tap gesture and the action given to closedBuilder both end here, and one click may reach
// both. The page_ check makes the second call do nothing; page_ is set before the push and reset
// only by the page's destructor.
void OpenContainer::openContainer() {
  Navigator* navigator = Navigator::Of(*this);
  if (!navigator || page_) return;
  auto* page = Gtk::make_managed<ContainerTransformPage>(*this, options_);
  page_ = page;
  auto result = navigator->push(*page, RouteKind::container,
                                [page](double value, Animation::Status status) { page->Follow(value, status); });
  pending_ = result.OnComplete([this, result] {
    if (options_.onClosed) options_.onClosed(result.Value());
  });
}

void OpenContainer::SetPlaceholder(bool on) {
  if (placeholder_ == on) return;
  placeholder_ = on;
  // Pointer input needs both flags to agree, so each setter works it out again from the pair and
  // the order of the two calls does not matter.
  closed_->set_can_target(!placeholder_ && visible_);
  queue_draw();
}

void OpenContainer::SetVisible(bool on) {
  if (visible_ == on) return;
  visible_ = on;
  // Hidden, the closed widget keeps its size and state but takes no pointer, focus or name.
  closed_->set_can_target(!placeholder_ && visible_);
  closed_->set_can_focus(visible_);
  SetHidden(*closed_, !visible_);
  queue_draw();
}

void OpenContainer::ToggleHideable(bool hide) {
  SetPlaceholder(false);
  SetVisible(!hide);
}

void OpenContainer::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural, int& minBaseline,
                                  int& natBaseline) const {
  MeasureChild(closed_, o, forSize, minimum, natural);
  minBaseline = natBaseline = -1;
}

void OpenContainer::size_allocate_vfunc(int width, int height, int baseline) {
  closed_->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
}

void OpenContainer::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (!placeholder_ && visible_) snapshot_child(*closed_, snapshot);
}

ContainerTransformPage::ContainerTransformPage(OpenContainer& source, const OpenContainerOptions& options)
    : Glib::ObjectBase("ZelkContainerTransformPage"), source_(source.self_) {
  UnparentChildrenOnDestroy(*this);
  set_hexpand(true);
  set_vexpand(true);
  set_overflow(Gtk::Overflow::HIDDEN);
  // The copy that shows the row inside the growing box opens nothing.
  closed_copy_ = options.closedBuilder([] {});
  closed_copy_->set_parent(*this);
  // The copy is only a picture of the row, so it takes no pointer or focus and is kept from
  // assistive tools, which would otherwise meet the row twice.
  closed_copy_->set_can_target(false);
  closed_copy_->set_can_focus(false);
  SetHidden(*closed_copy_, true);
  open_ = options.openBuilder([this](std::optional<std::any> value) {
    if (Navigator* navigator = Navigator::Of(*this)) navigator->pop(std::move(value));
  });
  open_->set_parent(*this);
  TakeMeasurements();
}

ContainerTransformPage::~ContainerTransformPage() {
  // Removed without running back to the row: show the row again after the next frame.
  auto source = source_.lock();
  // Until this is reset the source refuses to open again.
  if (source && *source) (*source)->page_ = nullptr;
  if (source && *source && !(*source)->closedVisible()) {
    // The source may be destroyed before the next frame, hence the weak pointer; returning false
    // makes the callback run once.
    std::weak_ptr<OpenContainer*> weak = source;
    (*source)->add_tick_callback([weak](const Glib::RefPtr<Gdk::FrameClock>&) {
      if (auto s = weak.lock(); s && *s) (*s)->ToggleHideable(false);
      return false;
    });
  }
  UnparentAll(*this);
}

// The navigator is looked up from the source because the constructor calls this before the page
// has been pushed. If the source is gone or has no navigator, both boxes keep their earlier
// values.
void ContainerTransformPage::TakeMeasurements() {
  auto source = source_.lock();
  if (!source || !*source) return;
  Navigator* navigator = Navigator::Of(**source);
  if (!navigator) return;
  end_ = {0, 0, static_cast<double>(navigator->get_width()), static_cast<double>(navigator->get_height())};
  begin_ = BoundsIn(**source, *navigator);
  (*source)->SetPlaceholder(true);
}

void ContainerTransformPage::Follow(double value, Animation::Status status) {
  value_ = value;
  // The animation reports many values under one status, so the source is switched only when the
  // status changes. The previous status is kept because frame() needs the pair to recognise a turn
  // in mid-flight.
  if (status != current_) {
    last_ = current_;
    current_ = status;
    auto source = source_.lock();
    OpenContainer* container = source ? *source : nullptr;
    if (status == Animation::Status::dismissed && container) container->ToggleHideable(false);
    if (status == Animation::Status::completed && container) container->ToggleHideable(true);
    // Leaving: the row may have moved while the page was open (a scroll), so its box is taken
    // again in the first layout of the closing, after the page below has been laid out.
    if (status == Animation::Status::reverse) remeasure_ = true;
  }
  closed_copy_->set_child_visible(status != Animation::Status::completed);
  // Needed as well as the redraw: remeasure_ is acted on only in size_allocate_vfunc.
  queue_allocate();
  queue_draw();
}

ContainerFrame ContainerTransformPage::frame() const {
  // Both ends get the same colour and a zero radius, so here only the box and the page's opacity
  // change during the motion. The scheme is read on each call, so a new theme shows at the next
  // drawing.
  const Color surface = Scheme().surface;
  const bool interrupted = last_ && current_ && TransitionWasInterrupted(*last_, *current_);
  return ContainerTransformAt(value_, current_.value_or(Animation::Status::dismissed), interrupted,
                              {begin_, 0, surface}, {end_, 0, surface});
}

void ContainerTransformPage::measure_vfunc(Gtk::Orientation o, int forSize, int& minimum, int& natural,
                                           int& minBaseline, int& natBaseline) const {
  MeasureChild(open_, o, forSize, minimum, natural);
  minBaseline = natBaseline = -1;
}

void ContainerTransformPage::size_allocate_vfunc(int width, int height, int baseline) {
  // Comes before the children are allocated, since begin_ sets the size of the row's copy below.
  if (remeasure_) {
    remeasure_ = false;
    TakeMeasurements();
  }
  end_ = {0, 0, static_cast<double>(width), static_cast<double>(height)};
  // The page is laid out at the navigator's size from the start and uncovered by the growing
  // box; the copy of the row keeps the row's size and is scaled to the box's width.
  open_->size_allocate(Gtk::Allocation(0, 0, width, height), baseline);
  int mn, nt;
  // The copy gets the larger of the row's height and its own minimum at that width, as GTK expects
  // no allocation below the minimum: a row of 300 by 64 whose copy needs 70 is given 300 by 70.
  MeasureChild(closed_copy_, Gtk::Orientation::VERTICAL, static_cast<int>(begin_.width), mn, nt);
  closed_copy_->size_allocate(
      Gtk::Allocation(0, 0, std::max(1, static_cast<int>(begin_.width)), std::max(mn, static_cast<int>(begin_.height))),
      -1);
}

void ContainerTransformPage::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  GtkSnapshot* s = snapshot->gobj();
  const ContainerFrame f = frame();
  if (f.completed) {
    AppendColor(s, f.color, static_cast<float>(end_.width), static_cast<float>(end_.height));
    snapshot_child(*open_, snapshot);
    return;
  }
  const float w = static_cast<float>(f.bounds.width), h = static_cast<float>(f.bounds.height);
  gtk_snapshot_save(s);
  const graphene_point_t at = GRAPHENE_POINT_INIT(static_cast<float>(f.bounds.x), static_cast<float>(f.bounds.y));
  gtk_snapshot_translate(s, &at);
  GskRoundedRect clip;
  const graphene_rect_t box = GRAPHENE_RECT_INIT(0, 0, w, h);
  gsk_rounded_rect_init_from_rect(&clip, &box, static_cast<float>(f.radius));
  gtk_snapshot_push_rounded_clip(s, &clip);
  AppendColor(s, f.color, w, h);
  // An unmeasured row has no width to divide by. Otherwise one factor serves both axes and keeps
  // the proportions: a row 300 wide in a box 450 wide is drawn at 1.5 times its width and height,
  // and the clip cuts off what passes the box.
  if (begin_.width > 0) {
    gtk_snapshot_save(s);
    const float scale = w / static_cast<float>(begin_.width);
    gtk_snapshot_scale(s, scale, scale);
    gtk_snapshot_push_opacity(s, f.closedOpacity);
    snapshot_child(*closed_copy_, snapshot);
    gtk_snapshot_pop(s);
    gtk_snapshot_restore(s);
  }
  // Drawn unscaled after the copy, so it covers the copy as its opacity rises. The pops below undo
  // this opacity and then the rounded clip, and the restore undoes the translation.
  gtk_snapshot_push_opacity(s, f.openOpacity);
  snapshot_child(*open_, snapshot);
  gtk_snapshot_pop(s);
  gtk_snapshot_pop(s);
  gtk_snapshot_restore(s);
}

}  // namespace zelk::app::widgets
