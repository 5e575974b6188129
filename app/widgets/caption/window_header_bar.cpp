/*
 * Puts an empty expanding box and the given buttons in a row and attaches two primary-button
 * gestures to the whole bar. The second press of a double click starts the maximise toggle as a
 * task, while a drag past the system's threshold hands the pointer to the desktop for a move.
 */
#include "app/widgets/caption/window_header_bar.h"

#include "app/window/log_failure.h"

namespace zelk::app {

WindowHeaderBar::WindowHeaderBar(WindowManager& manager, GtkWidget* actions) : manager_(manager) {
  bar_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  g_object_ref_sink(bar_);
  gtk_widget_set_size_request(bar_, -1, kHeight);
  gtk_widget_set_hexpand(bar_, TRUE);
  gtk_widget_add_css_class(bar_, "caption-bar");
  // The empty box takes the spare width, which pushes the buttons to the right end.
  GtkWidget* grip = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(grip, TRUE);
  gtk_box_append(GTK_BOX(bar_), grip);
  gtk_widget_set_valign(actions, GTK_ALIGN_START);
  gtk_box_append(GTK_BOX(bar_), actions);

  click_ = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click_), GDK_BUTTON_PRIMARY);
  g_signal_connect(click_, "pressed", G_CALLBACK(OnPressed), this);
  // gtk_widget_add_controller takes over the first reference, so the destructor needs one of its
  // own to disconnect from a gesture that is still alive.
  g_object_ref(click_);
  gtk_widget_add_controller(bar_, GTK_EVENT_CONTROLLER(click_));
  drag_ = gtk_gesture_drag_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(drag_), GDK_BUTTON_PRIMARY);
  g_signal_connect(drag_, "drag-update", G_CALLBACK(OnDragUpdate), this);
  g_object_ref(drag_);
  gtk_widget_add_controller(bar_, GTK_EVENT_CONTROLLER(drag_));
}

WindowHeaderBar::~WindowHeaderBar() {
  g_signal_handlers_disconnect_by_data(click_, this);
  g_signal_handlers_disconnect_by_data(drag_, this);
  g_object_unref(click_);
  g_object_unref(drag_);
  g_object_unref(bar_);
}

ui::Task<ui::Result<void>> WindowHeaderBar::toggleMaximize() {
  // Full screen is not considered here, unlike in the controller's toggleMaximized.
  if (co_await manager_.isMaximized()) co_return co_await manager_.unmaximize();
  co_return co_await manager_.maximize();
}

void WindowHeaderBar::OnPressed(GtkGestureClick*, int presses, double, double, gpointer data) {
  // GTK counts quick presses in a row, so this acts on the second and not again on a third.
  if (presses != 2) return;
  auto* self = static_cast<WindowHeaderBar*>(data);
  self->scope_.Spawn(LogFailureOf("Window operation failed: ", self->toggleMaximize()));
}

void WindowHeaderBar::OnDragUpdate(GtkGestureDrag* drag, double dx, double dy, gpointer data) {
  auto* self = static_cast<WindowHeaderBar*>(data);
  double x = 0, y = 0;
  // dx and dy count from this start point, so a press at (100, 10) with an offset of (3, 2) is
  // measured against (103, 12).
  gtk_gesture_drag_get_start_point(drag, &x, &y);
  // A click that wobbles a little is still a click (and may become a double click).
  if (!gtk_drag_check_threshold(self->bar_, int(x), int(y), int(x + dx), int(y + dy))) return;
  self->BeginMove(drag);
}

void WindowHeaderBar::BeginMove(GtkGestureDrag* drag) {
  GtkNative* native = gtk_widget_get_native(bar_);
  GdkSurface* surface = native ? gtk_native_get_surface(native) : nullptr;
  // A bar outside any window has no native, and then there is nothing to move.
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return;
  double x = 0, y = 0;
  gtk_gesture_drag_get_start_point(drag, &x, &y);
  // The move starts where the press was, in the surface's coordinates.
  double nx = 0, ny = 0, sx = 0, sy = 0;
  if (!gtk_widget_translate_coordinates(bar_, GTK_WIDGET(native), x, y, &nx, &ny)) return;
  gtk_native_get_surface_transform(native, &sx, &sy);
  // Read before the reset below, which makes the gesture forget its device and button.
  GdkDevice* device = gtk_gesture_get_device(GTK_GESTURE(drag));
  const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(drag));
  const guint32 time = gtk_event_controller_get_current_event_time(GTK_EVENT_CONTROLLER(drag));
  // The desktop owns the pointer from here on.
  gtk_event_controller_reset(GTK_EVENT_CONTROLLER(drag));
  gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), device, int(button), nx + sx, ny + sy, time);
}

}  // namespace zelk::app
