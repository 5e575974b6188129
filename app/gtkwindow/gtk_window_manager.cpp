#include "app/gtkwindow/gtk_window_manager.h"

namespace zelk::app {
namespace {

ui::Result<void> Ok() { return {}; }

}  // namespace

GtkWindowManager::GtkWindowManager(GtkWindow* window, std::function<void()> onCloseRequested)
    : window_(GTK_WINDOW(g_object_ref(window))), on_close_requested_(std::move(onCloseRequested)) {
  close_handler_ = g_signal_connect(window_, "close-request", G_CALLBACK(OnCloseRequest), this);
}

GtkWindowManager::~GtkWindowManager() {
  if (close_handler_) g_signal_handler_disconnect(window_, close_handler_);
  g_object_unref(window_);
}

gboolean GtkWindowManager::OnCloseRequest(GtkWindow*, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  if (!self->prevent_close_) return FALSE;
  if (self->on_close_requested_) self->on_close_requested_();
  return TRUE;
}

ui::Task<ui::Result<void>> GtkWindowManager::ensureInitialized() { co_return Ok(); }
ui::Task<std::optional<bool>> GtkWindowManager::isPositionSupported() { co_return false; }
// The header bar keeps the window buttons; there is no separate system title bar to hide.
ui::Task<ui::Result<void>> GtkWindowManager::setTitleBarHidden(bool) { co_return Ok(); }

ui::Task<ui::Result<void>> GtkWindowManager::setMaximizable(bool on) {
  gtk_window_set_resizable(window_, on);
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::waitUntilReadyToShow(WindowSize size, WindowSize minimumSize, bool) {
  gtk_window_set_default_size(window_, static_cast<int>(size.width), static_cast<int>(size.height));
  gtk_widget_set_size_request(GTK_WIDGET(window_), static_cast<int>(minimumSize.width), static_cast<int>(minimumSize.height));
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::setPreventClose(bool on) {
  prevent_close_ = on;
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::center() { co_return Ok(); }

ui::Task<ui::Result<void>> GtkWindowManager::setPosition(double, double) {
  co_return ui::Fail(ui::Error::State("window positions are the window manager's"));
}

ui::Task<ui::Result<void>> GtkWindowManager::show() {
  gtk_widget_set_visible(GTK_WIDGET(window_), TRUE);
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::focus() {
  gtk_window_present(window_);
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::hide() {
  gtk_widget_set_visible(GTK_WIDGET(window_), FALSE);
  co_return Ok();
}

// A hidden GTK 4 window is unmapped and so has no taskbar entry anyway.
ui::Task<ui::Result<void>> GtkWindowManager::setSkipTaskbar(bool) { co_return Ok(); }

ui::Task<ui::Result<void>> GtkWindowManager::close() {
  gtk_window_close(window_);
  co_return Ok();
}

ui::Task<bool> GtkWindowManager::isVisible() { co_return gtk_widget_get_visible(GTK_WIDGET(window_)); }
ui::Task<bool> GtkWindowManager::isMaximized() { co_return gtk_window_is_maximized(window_); }
ui::Task<bool> GtkWindowManager::isFullScreen() { co_return gtk_window_is_fullscreen(window_); }

ui::Task<bool> GtkWindowManager::isMinimized() {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (!surface || !GDK_IS_TOPLEVEL(surface)) co_return false;
  co_return (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}

ui::Task<ui::Result<WindowBounds>> GtkWindowManager::getBounds() {
  int width = 0, height = 0;
  gtk_window_get_default_size(window_, &width, &height);
  if (gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    width = gtk_widget_get_width(GTK_WIDGET(window_));
    height = gtk_widget_get_height(GTK_WIDGET(window_));
  }
  // A GTK 4 application does not know its position; positions count as unsupported, so the
  // controller keeps the saved ones.
  co_return WindowBounds{0, 0, double(width), double(height)};
}

ui::Task<std::vector<Display>> GtkWindowManager::getAllDisplays() {
  std::vector<Display> out;
  GListModel* monitors = gdk_display_get_monitors(gtk_widget_get_display(GTK_WIDGET(window_)));
  for (guint i = 0; i < g_list_model_get_n_items(monitors); ++i) {
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    Display d;
    d.scaleFactor = gdk_monitor_get_scale_factor(monitor);
    d.size = {double(r.width) * *d.scaleFactor, double(r.height) * *d.scaleFactor};
    d.visible = WindowBounds{double(r.x), double(r.y), double(r.x + r.width), double(r.y + r.height)};
    out.push_back(d);
    g_object_unref(monitor);
  }
  co_return out;
}

}  // namespace zelk::app
