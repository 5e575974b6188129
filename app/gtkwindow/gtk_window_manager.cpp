/*
 * Turns the signals of a GTK 4 window, its surface and its application into WindowEvents for the
 * listeners, and carries out the controller's window commands through GTK calls. The window's
 * signals are connected for the manager's whole life; realize and unrealize attach and detach a
 * second set on the GdkSurface, whose minimised flag and size are cached so that only changes are
 * emitted. Commands such as maximize return once GTK has been asked, and the new state arrives
 * later through a signal. Only setAlwaysOnTop waits, by polling the surface state.
 */
#include "app/gtkwindow/gtk_window_manager.h"

#include <chrono>
#include <utility>

#include "app/common/async/async.h"
#include "app/gtkwindow/x11_keep_above.h"

namespace zelk::app {
namespace {

ui::Result<void> Ok() { return {}; }

// How long a keep-above request may take to show in the window's state.
constexpr int kKeepAboveChecks = 25;
// 25 checks 20 ms apart: setAlwaysOnTop stops waiting after about half a second.
constexpr auto kKeepAboveCheckPeriod = std::chrono::milliseconds(20);

}  // namespace

// The manager holds its own reference, so window_ stays a valid object until the destructor even
// if GTK destroys the window first.
GtkWindowManager::GtkWindowManager(GtkWindow* window) : window_(GTK_WINDOW(g_object_ref(window))) {
  // Every handler gets this as its data. The ids are kept because a handler left connected would
  // be called with a deleted manager.
  window_handlers_ = {
      g_signal_connect(window_, "close-request", G_CALLBACK(OnCloseRequest), this),
      g_signal_connect(window_, "notify::is-active", G_CALLBACK(OnActive), this),
      g_signal_connect(window_, "notify::maximized", G_CALLBACK(OnMaximized), this),
      g_signal_connect(window_, "notify::fullscreened", G_CALLBACK(OnFullScreen), this),
      g_signal_connect(window_, "realize", G_CALLBACK(OnRealize), this),
      g_signal_connect(window_, "unrealize", G_CALLBACK(OnUnrealize), this),
  };
  // The application is looked up once, here. Without one, query-end is not watched and
  // application_ stays null, which the destructor checks.
  if (GtkApplication* app = gtk_window_get_application(window_)) {
    application_ = GTK_APPLICATION(g_object_ref(app));
    query_end_handler_ = g_signal_connect(application_, "query-end", G_CALLBACK(OnQueryEnd), this);
  }
  // An already realized window will not emit realize again for this surface, so it is picked up
  // here.
  if (gtk_widget_get_realized(GTK_WIDGET(window_))) WatchSurface();
}

GtkWindowManager::~GtkWindowManager() {
  UnwatchSurface();
  if (launcher_titlebar_) g_object_unref(launcher_titlebar_);
  // Disconnecting needs a live object, so each reference is dropped only after the handlers on
  // that object are gone.
  for (gulong id : window_handlers_) g_signal_handler_disconnect(window_, id);
  if (application_) {
    g_signal_handler_disconnect(application_, query_end_handler_);
    g_object_unref(application_);
  }
  g_object_unref(window_);
}

bool GtkWindowManager::Activated() {
  if (!hasListeners()) return false;
  Emit(WindowEvent::activate);
  return true;
}

void GtkWindowManager::ShowDesktopTitleBar() {
  // Without this check a window whose bar was never replaced would lose it, as launcher_titlebar_
  // is still null then.
  if (!titlebar_hidden_) return;
  titlebar_hidden_ = false;
  gtk_window_set_titlebar(window_, launcher_titlebar_);
  // The window holds the bar again, so the reference from setTitleBarHidden is given up and the
  // field cleared, or the destructor would release it twice.
  if (launcher_titlebar_) g_object_unref(std::exchange(launcher_titlebar_, nullptr));
}

gboolean GtkWindowManager::OnCloseRequest(GtkWindow*, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  // FALSE lets GTK go on and close the window; TRUE ends the request here, so the window stays and
  // the listeners decide.
  if (!self->prevent_close_) return FALSE;
  self->Emit(WindowEvent::close);
  return TRUE;
}

void GtkWindowManager::OnActive(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  // The notification carries no value, so the current state is read back to choose between the two
  // events.
  self->Emit(gtk_window_is_active(self->window_) ? WindowEvent::focus : WindowEvent::blur);
}

void GtkWindowManager::OnMaximized(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  self->Emit(gtk_window_is_maximized(self->window_) ? WindowEvent::maximize : WindowEvent::unmaximize);
}

void GtkWindowManager::OnFullScreen(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  self->Emit(gtk_window_is_fullscreen(self->window_) ? WindowEvent::enterFullScreen : WindowEvent::leaveFullScreen);
}

void GtkWindowManager::OnRealize(GtkWidget*, gpointer data) { static_cast<GtkWindowManager*>(data)->WatchSurface(); }
// GTK emits this before it destroys the surface, so the handlers come off in time. A later realize
// brings a new surface to WatchSurface.
void GtkWindowManager::OnUnrealize(GtkWidget*, gpointer data) {
  static_cast<GtkWindowManager*>(data)->UnwatchSurface();
}

void GtkWindowManager::OnQueryEnd(GtkApplication*, gpointer data) {
  static_cast<GtkWindowManager*>(data)->Emit(WindowEvent::shouldTerminate);
}

// Minimising and resizing show only on the window's surface, which lives while the window
// is realized.
void GtkWindowManager::WatchSurface() {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  // Keeps a second call for the same surface from connecting the handlers twice.
  if (surface == surface_) return;
  UnwatchSurface();
  if (!surface) return;
  surface_ = GDK_SURFACE(g_object_ref(surface));
  // State and size are recorded before the handlers are connected, so a window that is already
  // minimised gives no minimize event.
  minimized_ = (SurfaceState() & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  width_ = gdk_surface_get_width(surface_);
  height_ = gdk_surface_get_height(surface_);
  // Only a toplevel has a state to watch. For another surface state_handler_ stays 0, which
  // UnwatchSurface checks.
  if (GDK_IS_TOPLEVEL(surface_))
    state_handler_ = g_signal_connect(surface_, "notify::state", G_CALLBACK(OnSurfaceState), this);
  layout_handler_ = g_signal_connect(surface_, "layout", G_CALLBACK(OnSurfaceLayout), this);
}

void GtkWindowManager::UnwatchSurface() {
  // Makes repeated calls harmless: after an unrealize the destructor finds nothing left to
  // release.
  if (!surface_) return;
  if (state_handler_) g_signal_handler_disconnect(surface_, state_handler_);
  g_signal_handler_disconnect(surface_, layout_handler_);
  // An old state_handler_ must not survive, or it would be disconnected from a later surface that
  // never had it.
  state_handler_ = layout_handler_ = 0;
  g_object_unref(surface_);
  surface_ = nullptr;
}

GdkToplevelState GtkWindowManager::SurfaceState() const {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  // No flags without a toplevel surface, so an unrealized window reads as neither minimised nor
  // kept above.
  if (!surface || !GDK_IS_TOPLEVEL(surface)) return GdkToplevelState(0);
  return gdk_toplevel_get_state(GDK_TOPLEVEL(surface));
}

void GtkWindowManager::OnSurfaceState(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  const bool minimized = (self->SurfaceState() & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
  // The state also covers flags such as focused and maximised; a change in those leaves the
  // minimised bit alone and stops here.
  if (minimized == self->minimized_) return;
  self->minimized_ = minimized;
  self->Emit(minimized ? WindowEvent::minimize : WindowEvent::restore);
}

void GtkWindowManager::OnSurfaceLayout(GdkSurface*, int width, int height, gpointer data) {
  auto* self = static_cast<GtkWindowManager*>(data);
  // A layout pass can come without a change of size.
  if (width == self->width_ && height == self->height_) return;
  // The first size of a new surface is where the window starts, not a resize.
  const bool first = self->width_ == 0 && self->height_ == 0;
  self->width_ = width;
  self->height_ = height;
  // Going from 0 x 0 to 400 x 300 only records the size; from there to 500 x 300 emits resize.
  if (!first) self->Emit(WindowEvent::resize);
}

ui::Task<ui::Result<void>> GtkWindowManager::ensureInitialized() { co_return Ok(); }
ui::Task<std::optional<bool>> GtkWindowManager::isPositionSupported() { co_return false; }
// The UI draws its own caption bar. An empty title bar rather than no decorations at all:
// the window keeps the desktop's resize edges. The launcher's own title bar is kept for a
// screen without the caption bar.
ui::Task<ui::Result<void>> GtkWindowManager::setTitleBarHidden(bool) {
  // Only the first of repeated calls saves the bar; a second would find the empty box in place and
  // save that instead.
  if (!titlebar_hidden_) {
    GtkWidget* own = gtk_window_get_titlebar(window_);
    // The window lets go of its old bar when a new one is set, so a reference keeps it alive for
    // ShowDesktopTitleBar.
    launcher_titlebar_ = own ? GTK_WIDGET(g_object_ref(own)) : nullptr;
    titlebar_hidden_ = true;
  }
  // Hidden as well: the theme gives any title bar a header bar's height.
  GtkWidget* none = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_visible(none, FALSE);
  gtk_window_set_titlebar(window_, none);
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::setMaximizable(bool on) {
  // Works through resizability, so switching it off also stops the user from resizing the window.
  gtk_window_set_resizable(window_, on);
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::waitUntilReadyToShow(WindowSize size, WindowSize minimumSize, bool) {
  gtk_window_set_default_size(window_, static_cast<int>(size.width), static_cast<int>(size.height));
  // The size request is a floor the window cannot be shrunk below. The casts drop any fraction.
  gtk_widget_set_size_request(GTK_WIDGET(window_), static_cast<int>(minimumSize.width),
                              static_cast<int>(minimumSize.height));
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
  // Presenting also makes a hidden window visible.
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
  // Raises the same close-request as the user's close button, so while prevent_close_ is set this
  // only emits the close event.
  gtk_window_close(window_);
  co_return Ok();
}

ui::Task<bool> GtkWindowManager::isVisible() { co_return gtk_widget_get_visible(GTK_WIDGET(window_)); }
ui::Task<bool> GtkWindowManager::isMaximized() { co_return gtk_window_is_maximized(window_); }
ui::Task<bool> GtkWindowManager::isFullScreen() { co_return gtk_window_is_fullscreen(window_); }

ui::Task<bool> GtkWindowManager::isMinimized() {
  // Reads the surface afresh, not minimized_, which changes only when OnSurfaceState runs.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  if (!surface || !GDK_IS_TOPLEVEL(surface)) co_return false;
  co_return (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}

ui::Task<ui::Result<WindowBounds>> GtkWindowManager::getBounds() {
  int width = 0, height = 0;
  // An unmapped window has no size on screen to report, so the default size stands in for it.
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
    // Each item comes with a reference of its own, released at the end of the turn; the list
    // belongs to the display and is not released.
    auto* monitor = GDK_MONITOR(g_list_model_get_item(monitors, i));
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    Display d;
    d.scaleFactor = gdk_monitor_get_scale_factor(monitor);
    // GDK's geometry is in application pixels: size is scaled up to device pixels, while visible
    // stays unscaled and holds far edges, not a width and height. A 1920 x 1080 area at x 1920
    // with scale 2 gives size 3840 x 2160 and visible 1920, 0, 3840, 1080.
    d.size = {double(r.width) * *d.scaleFactor, double(r.height) * *d.scaleFactor};
    d.visible = WindowBounds{double(r.x), double(r.y), double(r.x + r.width), double(r.y + r.height)};
    out.push_back(d);
    g_object_unref(monitor);
  }
  co_return out;
}

ui::Task<ui::Result<void>> GtkWindowManager::minimize() {
  gtk_window_minimize(window_);
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::maximize() {
  gtk_window_maximize(window_);
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::unmaximize() {
  gtk_window_unmaximize(window_);
  co_return Ok();
}

ui::Task<ui::Result<void>> GtkWindowManager::setFullScreen(bool on) {
  if (on) {
    gtk_window_fullscreen(window_);
  } else {
    gtk_window_unfullscreen(window_);
  }
  co_return Ok();
}

ui::Task<bool> GtkWindowManager::isAlwaysOnTop() { co_return (SurfaceState() & GDK_TOPLEVEL_STATE_ABOVE) != 0; }

ui::Task<ui::Result<void>> GtkWindowManager::setAlwaysOnTop(bool on) {
  if (!RequestKeepAbove(window_, on)) {
    co_return ui::Fail(ui::Error::State("keeping the window above others needs an X11 window manager"));
  }
  // The window manager answers in its own time: wait a little for the state to follow, so
  // that a read right after this sees the answer.
  for (int i = 0; i < kKeepAboveChecks; ++i) {
    // Checked before the first wait, so a window already in the wanted state returns at once.
    if (((SurfaceState() & GDK_TOPLEVEL_STATE_ABOVE) != 0) == on) break;
    // Suspends instead of blocking: the main loop has to run for the window manager's answer to
    // reach the surface state.
    co_await ui::Delay(kKeepAboveCheckPeriod);
  }
  // Also reached when the wait runs out. Success means the request was sent, not granted;
  // isAlwaysOnTop tells which.
  co_return Ok();
}

}  // namespace zelk::app
