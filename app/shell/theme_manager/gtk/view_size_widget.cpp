/*
 * Defines a GTK widget type that passes measuring and allocation on to its single child and
 * reports each allocated size, with the metrics of the enclosing surface, to a
 * ViewSizeLayoutState. The state is borrowed: once detaching or disposal clears the pointer,
 * allocations still lay out the child but report nothing.
 */
#include "app/shell/theme_manager/gtk/view_size_widget.h"

namespace zelk::app {
namespace {

struct ViewSizeWidget {
  // Must stay the first member, because GObject treats a pointer to the instance as a pointer to
  // its parent type.
  GtkWidget parent;
  GtkWidget* child;
  ViewSizeLayoutState* state;
};
struct ViewSizeWidgetClass {
  GtkWidgetClass parent_class;
};

// Generates the type function and the parent class pointer, and expects the class_init and init
// functions below under exactly these names.
G_DEFINE_TYPE(ViewSizeWidget, view_size_widget, GTK_TYPE_WIDGET)

ViewSizeWidget* Self(GtkWidget* w) {
  return G_TYPE_CHECK_INSTANCE_CAST(w, view_size_widget_get_type(), ViewSizeWidget);
}

// The enclosing view: the window's surface, whose size GDK gives in logical pixels.
std::optional<ViewMetrics> EnclosingView(GtkWidget* w) {
  GtkNative* native = gtk_widget_get_native(w);
  GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
  if (!surface) return std::nullopt;
  const double ratio = gdk_surface_get_scale_factor(surface);
  return ViewMetrics{gdk_surface_get_width(surface) * ratio, gdk_surface_get_height(surface) * ratio, ratio};
}

void Measure(GtkWidget* w, GtkOrientation orientation, int forSize, int* minimum, int* natural, int* minimumBaseline,
             int* naturalBaseline) {
  *minimum = *natural = 0;
  *minimumBaseline = *naturalBaseline = -1;
  // Without a child the widget asks for no space and reports no baseline.
  if (GtkWidget* child = Self(w)->child) {
    gtk_widget_measure(child, orientation, forSize, minimum, natural, minimumBaseline, naturalBaseline);
  }
}

void SizeAllocate(GtkWidget* w, int width, int height, int baseline) {
  ViewSizeWidget* self = Self(w);
  if (self->child) gtk_widget_allocate(self->child, width, height, baseline, nullptr);
  // Width and height are already logical pixels; the surface's metrics serve only when one of them
  // isn't positive.
  if (self->state) self->state->layout(width, height, EnclosingView(w));
}

void Dispose(GObject* object) {
  ViewSizeWidget* self = Self(GTK_WIDGET(object));
  // GObject may run dispose more than once, so the pointer is emptied as the child is unparented.
  if (self->child) gtk_widget_unparent(std::exchange(self->child, nullptr));
  self->state = nullptr;
  G_OBJECT_CLASS(view_size_widget_parent_class)->dispose(object);
}

void view_size_widget_class_init(ViewSizeWidgetClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = Dispose;
  GTK_WIDGET_CLASS(klass)->measure = Measure;
  GTK_WIDGET_CLASS(klass)->size_allocate = SizeAllocate;
}

void view_size_widget_init(ViewSizeWidget* self) {
  self->child = nullptr;
  self->state = nullptr;
}

}  // namespace

GtkWidget* ViewSizeWidgetNew(GtkWidget* child, ViewSizeLayoutState* state) {
  auto* widget = static_cast<GtkWidget*>(g_object_new(view_size_widget_get_type(), nullptr));
  ViewSizeWidget* self = Self(widget);
  self->state = state;
  if (child) {
    self->child = child;
    // Setting the parent sinks the child's floating reference, which ties the child to this widget
    // until Dispose.
    gtk_widget_set_parent(child, widget);
  }
  return widget;
}

void ViewSizeWidgetDetach(GtkWidget* widget) {
  if (widget) Self(widget)->state = nullptr;
}

}  // namespace zelk::app
