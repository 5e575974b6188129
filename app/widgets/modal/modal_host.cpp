#include "app/widgets/modal/modal_host.h"

#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/root.h>
#include <gtkmm/snapshot.h>

#include <algorithm>
#include <cmath>

#include "app/widgets/context/context.h"
#include "app/widgets/context/scope.h"
#include "app/widgets/modal/modal_geometry.h"
#include "app/widgets/motion/curve.h"

namespace zelk::app::widgets {
namespace {

using std::chrono::milliseconds;

milliseconds EnterDuration(LayerKind k) {
  return k == LayerKind::dialog ? milliseconds(150) : k == LayerKind::popup ? milliseconds(250) : milliseconds(300);
}
milliseconds LeaveDuration(LayerKind k) {
  return k == LayerKind::dialog ? milliseconds(75) : k == LayerKind::popup ? milliseconds(250) : milliseconds(200);
}
constexpr int kPopupInset = 16;
constexpr int kPopupRise = 8;
constexpr double kSideSheetWidth = 360;
constexpr double kBlurRadius = 10;  // GSK blurs with a sigma of half the radius

struct HostLink {
  ModalHost* host;
};

}  // namespace

ModalHost::ModalHost(Gtk::Widget& page) : Glib::ObjectBase("ZelkModalHost"), page_(page) {
  set_child(page);
  Scope<HostLink>::Attach(*this, HostLink{this});
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) { return key == GDK_KEY_Escape && dismissTop(); }, false);
  add_controller(keys);
}

ModalHost::~ModalHost() {
  if (page_picture_) gsk_render_node_unref(page_picture_);
}

ModalHost* ModalHost::Of(const Gtk::Widget& widget) {
  HostLink* link = Scope<HostLink>::Find(widget);
  return link ? link->host : nullptr;
}

ModalLayer* ModalHost::open(Gtk::Widget& panel, LayerOptions options, std::function<void()> onDismissed) {
  // Taken first: a panel may place the keyboard on its current value as soon as it is shown.
  Gtk::Root* root = get_root();
  Gtk::Widget* opener = root ? root->get_focus() : nullptr;
  auto* layer = Gtk::make_managed<ModalLayer>(*this, panel, std::move(options), std::move(onDismissed));
  if (opener) {
    layer->opener_ = GTK_WIDGET(opener->gobj());
    g_object_add_weak_pointer(G_OBJECT(layer->opener_), reinterpret_cast<gpointer*>(&layer->opener_));
  }
  add_overlay(*layer);
  set_measure_overlay(*layer, false);
  layers_.push_back(layer);
  page_.set_can_focus(false);
  layer->animation_.forward();
  // The keyboard moves into the panel, unless the panel already placed it (on its current value).
  if (!gtk_widget_get_focus_child(panel.gobj()) && !panel.has_focus())
    panel.child_focus(Gtk::DirectionType::TAB_FORWARD);
  return layer;
}

void ModalHost::close(ModalLayer* layer) {
  if (std::find(layers_.begin(), layers_.end(), layer) == layers_.end()) return;
  layer->StartClosing();
}

bool ModalHost::dismissTop() {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    ModalLayer* layer = *it;
    if (layer->closing_) continue;
    if (!layer->options_.dismissible) return true;  // the back action stops at a modal that must be answered
    layer->Dismiss();
    return true;
  }
  return false;
}

ModalLayer* ModalHost::layerOf(const Gtk::Widget& widget) const {
  for (ModalLayer* layer : layers_)
    if (&widget == &layer->panel() || widget.is_ancestor(layer->panel())) return layer;
  return nullptr;
}

void ModalHost::Remove(ModalLayer* layer) {
  layers_.erase(std::remove(layers_.begin(), layers_.end(), layer), layers_.end());
  // A blurring layer that is now the lowest one blurs the page from now on.
  if (ModalLayer* lowest = LowestBlurring()) lowest->queue_draw();
  queue_draw();
  // Handed back when the layer began to go; again in case nothing below could take it then.
  HandBackKeyboard(layer);
  remove_overlay(*layer);
}

ModalLayer* ModalHost::LowestBlurring() const {
  for (ModalLayer* l : layers_)
    if (l->options_.blur) return l;
  return nullptr;
}

GskRenderNode* ModalHost::TakePagePicture() {
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gtk_widget_snapshot_child(GTK_WIDGET(gobj()), page_.gobj(), snapshot);
  if (page_picture_) gsk_render_node_unref(page_picture_);
  page_picture_ = gtk_snapshot_free_to_node(snapshot);
  return page_picture_;
}

void ModalHost::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  if (!LowestBlurring()) {
    if (page_picture_) gsk_render_node_unref(page_picture_);
    page_picture_ = nullptr;
    Gtk::Overlay::snapshot_vfunc(snapshot);
    return;
  }
  // The layers first: the lowest blurring one takes the page's picture when it draws. The page
  // itself is not drawn again here, so what moves on it asks for no frame while the layers stand
  // still.
  GtkSnapshot* above = gtk_snapshot_new();
  for (Gtk::Widget* child = get_first_child(); child; child = child->get_next_sibling())
    if (child != &page_) gtk_widget_snapshot_child(GTK_WIDGET(gobj()), child->gobj(), above);
  GskRenderNode* layers = gtk_snapshot_free_to_node(above);
  if (page_picture_)
    gtk_snapshot_append_node(snapshot->gobj(), page_picture_);
  else
    snapshot_child(page_, snapshot);
  if (layers) {
    gtk_snapshot_append_node(snapshot->gobj(), layers);
    gsk_render_node_unref(layers);
  }
}

void ModalHost::HandBackKeyboard(ModalLayer* layer) {
  // The layer below that stays, else the page.
  ModalLayer* below = nullptr;
  for (ModalLayer* other : layers_)
    if (other != layer && !other->closing_) below = other;
  if (!below) page_.set_can_focus(true);
  // An action the layer ran may already have put the keyboard elsewhere (a menu entry that
  // opens a find field): it stays there.
  Gtk::Root* root = get_root();
  Gtk::Widget* focus = root ? root->get_focus() : nullptr;
  if (focus && focus->get_mapped() && focus != layer && !focus->is_ancestor(*layer)) return;
  // Back to the opener while it still stands where the keyboard may go now, else to the first
  // control there.
  Gtk::Widget& target = below ? below->panel() : page_;
  GtkWidget* opener = layer->opener_;
  if (opener && gtk_widget_is_ancestor(opener, target.gobj()) && gtk_widget_get_mapped(opener) &&
      gtk_widget_grab_focus(opener))
    return;
  target.child_focus(Gtk::DirectionType::TAB_FORWARD);
}

ModalLayer::ModalLayer(ModalHost& host, Gtk::Widget& panel, LayerOptions options, std::function<void()> onDismissed)
    : Glib::ObjectBase("ZelkModalLayer"),
      host_(host),
      panel_(panel),
      options_(std::move(options)),
      on_dismissed_(std::move(onDismissed)),
      animation_(*this, EnterDuration(options_.kind), LeaveDuration(options_.kind)) {
  set_hexpand(true);
  set_vexpand(true);
  panel_.set_parent(*this);
  UnparentChildrenOnDestroy(*this);
  animation_.onValue([this](double) {
    queue_allocate();
    queue_draw();
  });
  animation_.onStatus([this](Animation::Status s) {
    if (s == Animation::Status::dismissed && closing_) host_.Remove(this);
  });
  // Clicks outside the panel reach the barrier.
  auto click = Gtk::GestureClick::create();
  click->signal_released().connect([this](int, double x, double y) {
    if (closing_ || !options_.dismissible) return;
    if (x >= panel_box_.get_x() && x < panel_box_.get_x() + panel_box_.get_width() && y >= panel_box_.get_y() &&
        y < panel_box_.get_y() + panel_box_.get_height())
      return;
    Dismiss();
  });
  add_controller(click);
  set_tooltip_text(options_.barrierLabel);
  set_has_tooltip(false);
}

ModalLayer::~ModalLayer() {
  if (opener_) g_object_remove_weak_pointer(G_OBJECT(opener_), reinterpret_cast<gpointer*>(&opener_));
  UnparentAll(*this);
}

void ModalLayer::StartClosing() {
  if (closing_) return;
  closing_ = true;
  // Input leaves with the user's decision, not at the end of the slide: clicks and keys made
  // while the layer slides out (a loaded machine draws it slowly) belong to what stays, not to
  // the barrier or the controls of a page already left.
  set_can_target(false);
  panel_.set_can_focus(false);
  host_.HandBackKeyboard(this);
  animation_.reverse();
}

void ModalLayer::Dismiss() {
  if (closing_) return;
  if (options_.mayDismiss && !options_.mayDismiss()) return;
  if (closing_) return;  // the guard closed it itself
  auto dismissed = on_dismissed_;
  StartClosing();
  if (dismissed) dismissed();
}

double ModalLayer::Eased() const {
  const double t = animation_.value();
  switch (options_.kind) {
    case LayerKind::dialog:
      return curves::kLinear(t);
    case LayerKind::sideSheet:
      return curves::kStandardDecelerate(t);
    case LayerKind::bottomSheet:
      return curves::kEmphasizedDecelerate(t);
    case LayerKind::popup:
      return curves::kEaseOutBack(t);
  }
  return t;
}

void ModalLayer::measure_vfunc(Gtk::Orientation, int, int& minimum, int& natural, int& minBaseline,
                               int& natBaseline) const {
  minimum = natural = 0;
  minBaseline = natBaseline = -1;
}

void ModalLayer::size_allocate_vfunc(int width, int height, int) {
  int minW, natW, minH, natH, b1, b2;
  const double v = Eased();
  int x = 0, y = 0, w = 0, h = 0;
  switch (options_.kind) {
    case LayerKind::dialog: {
      if (auto* sized = dynamic_cast<WindowSized*>(&panel_)) sized->fitWindow(width, height);
      panel_.measure(Gtk::Orientation::HORIZONTAL, -1, minW, natW, b1, b2);
      w = std::min(std::max(minW, natW), width);
      panel_.measure(Gtk::Orientation::VERTICAL, w, minH, natH, b1, b2);
      h = std::min(natH, height);
      x = (width - w) / 2;
      y = (height - h) / 2;
      break;
    }
    case LayerKind::sideSheet: {
      w = static_cast<int>(std::min<double>(options_.maxWidth.value_or(kSideSheetWidth), width));
      panel_.measure(Gtk::Orientation::VERTICAL, w, minH, natH, b1, b2);
      h = panel_.get_vexpand() ? height : std::min(natH, height);
      x = static_cast<int>(std::lround(SideSheetX(width, w, v)));
      break;
    }
    case LayerKind::bottomSheet: {
      w = width;
      panel_.measure(Gtk::Orientation::VERTICAL, w, minH, natH, b1, b2);
      h = std::min(std::max(minH, natH), height * 9 / 10);
      y = static_cast<int>(std::lround(BottomSheetY(height, h, v)));
      break;
    }
    case LayerKind::popup: {
      panel_.measure(Gtk::Orientation::HORIZONTAL, -1, minW, natW, b1, b2);
      w = std::min(std::max(minW, natW), std::max(0, width - 2 * kPopupInset));
      panel_.measure(Gtk::Orientation::VERTICAL, w, minH, natH, b1, b2);
      h = std::min(std::max(minH, natH), std::max(0, height - 2 * kPopupInset));
      const Gdk::Rectangle& a = options_.anchor;
      x = std::clamp(a.get_x() + a.get_width() - w, kPopupInset, std::max(kPopupInset, width - kPopupInset - w));
      y = std::clamp(a.get_y() - kPopupRise, kPopupInset, std::max(kPopupInset, height - kPopupInset - h));
      break;
    }
  }
  panel_box_ = Gdk::Rectangle(x, y, w, h);
  panel_.size_allocate(panel_box_, -1);
}

void ModalLayer::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) {
  const double t = animation_.value();
  const double barrier = options_.kind == LayerKind::sideSheet ? curves::kEase(t) : t;
  const graphene_rect_t all =
      GRAPHENE_RECT_INIT(0, 0, static_cast<float>(get_width()), static_cast<float>(get_height()));
  // The page behind, blurred; only the lowest blurring layer draws it, and takes the picture the
  // host draws the page from even while it blurs nothing yet.
  if (options_.blur && host_.LowestBlurring() == this) {
    GskRenderNode* page = host_.TakePagePicture();
    if (page && barrier > 0) {
      snapshot->push_opacity(barrier);
      gtk_snapshot_push_blur(snapshot->gobj(), kBlurRadius);
      gtk_snapshot_append_node(snapshot->gobj(), page);
      gtk_snapshot_pop(snapshot->gobj());
      snapshot->pop();
    }
  }
  GdkRGBA black{0, 0, 0, static_cast<float>(options_.barrierOpacity * barrier)};
  gtk_snapshot_append_color(snapshot->gobj(), &black, &all);
  if (options_.kind == LayerKind::dialog) {
    snapshot->push_opacity(t);
    snapshot_child(panel_, snapshot);
    snapshot->pop();
  } else if (options_.kind == LayerKind::popup) {
    // Fades in and grows out of its top-right corner, sliding down 2% of its height.
    const double grown = Eased();
    const float right = static_cast<float>(panel_box_.get_x() + panel_box_.get_width()),
                top = static_cast<float>(panel_box_.get_y());
    snapshot->push_opacity(curves::kEaseOut(t));
    GtkSnapshot* s = snapshot->gobj();
    gtk_snapshot_save(s);
    graphene_point_t corner =
        GRAPHENE_POINT_INIT(right, top - static_cast<float>((1 - grown) * 0.02 * panel_box_.get_height()));
    gtk_snapshot_translate(s, &corner);
    gtk_snapshot_scale(s, static_cast<float>(grown), static_cast<float>(grown));
    graphene_point_t back = GRAPHENE_POINT_INIT(-right, -top);
    gtk_snapshot_translate(s, &back);
    snapshot_child(panel_, snapshot);
    gtk_snapshot_restore(s);
    snapshot->pop();
  } else {
    snapshot_child(panel_, snapshot);
  }
}

}  // namespace zelk::app::widgets
