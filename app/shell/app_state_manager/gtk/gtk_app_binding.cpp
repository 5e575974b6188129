/*
 * Turns GTK signals into the three calls of an application observer: life-cycle state, brightness
 * and hover. Window and surface signals do not carry the state themselves; they lead to Publish,
 * which works it out afresh and reports it only if it differs from the last one. The surface
 * exists only once the window is realized, so its signal is connected then. Brightness and hover
 * signals go straight to the observer, if one is set.
 */
#include "app/shell/app_state_manager/gtk/gtk_app_binding.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace zelk::app {

GtkAppBinding::GtkAppBinding(GtkWindow* window, GtkWidget* content) : window_(window), content_(content) {
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(OnWindowChanged), this);
  g_signal_connect(window_, "notify::visible", G_CALLBACK(OnWindowChanged), this);
  g_signal_connect(window_, "realize", G_CALLBACK(OnRealize), this);
  WatchSurface();
  // There are no default settings without a display, so the result is checked here and wherever
  // else it is used.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(OnBrightnessChanged), this);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(OnBrightnessChanged), this);
  }
  motion_ = gtk_event_controller_motion_new();
  g_signal_connect(motion_, "enter", G_CALLBACK(OnMotion), this);
  g_signal_connect(motion_, "motion", G_CALLBACK(OnMotion), this);
  gtk_widget_add_controller(content_, motion_);  // the content owns the controller
  // Taken as the starting point without a report; the first call to the observer is then a real
  // change.
  last_state_ = lifecycleState();
}

// The handlers carry a raw pointer to this object, so they are cut off before it goes. The window
// and the content are used here and must still exist.
GtkAppBinding::~GtkAppBinding() {
  g_signal_handlers_disconnect_by_data(window_, this);
  if (surface_) g_signal_handlers_disconnect_by_data(surface_, this);
  if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
  gtk_widget_remove_controller(content_, motion_);
}

// The order decides: a window that is not visible or is minimised counts as hidden before its
// focus is looked at.
AppLifecycleState GtkAppBinding::lifecycleState() const {
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return AppLifecycleState::hidden;
  if (surface_ && GDK_IS_TOPLEVEL(surface_) &&
      (gdk_toplevel_get_state(GDK_TOPLEVEL(surface_)) & GDK_TOPLEVEL_STATE_MINIMIZED))
    return AppLifecycleState::hidden;
  return gtk_window_is_active(window_) ? AppLifecycleState::resumed : AppLifecycleState::inactive;
}

void GtkAppBinding::WatchSurface() {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
  // There is no surface before the window is realized, and connecting again to the same one would
  // run the handler twice per change.
  if (!surface || surface == surface_) return;
  if (surface_) g_signal_handlers_disconnect_by_data(surface_, this);
  surface_ = surface;
  g_signal_connect(surface_, "notify::state", G_CALLBACK(OnSurfaceState), this);
}

void GtkAppBinding::Publish() {
  const AppLifecycleState state = lifecycleState();
  // One action can raise several signals, such as visibility and focus when a window is hidden;
  // those that leave the state as it was end here.
  if (last_state_ == state) return;
  last_state_ = state;
  if (observer_) observer_->didChangeAppLifecycleState(state);
}

void GtkAppBinding::OnWindowChanged(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkAppBinding*>(self)->Publish();
}

void GtkAppBinding::OnSurfaceState(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkAppBinding*>(self)->Publish();
}

void GtkAppBinding::OnRealize(GtkWidget*, gpointer self) {
  auto* b = static_cast<GtkAppBinding*>(self);
  // The surface comes first, because the state published next reads the minimised flag from it.
  b->WatchSurface();
  b->Publish();
}

void GtkAppBinding::OnBrightnessChanged(GObject*, GParamSpec*, gpointer self) {
  if (auto* observer = static_cast<GtkAppBinding*>(self)->observer_) observer->didChangePlatformBrightness();
}

void GtkAppBinding::OnMotion(GtkEventControllerMotion*, double, double, gpointer self) {
  if (auto* observer = static_cast<GtkAppBinding*>(self)->observer_) observer->onPointerHover();
}

Brightness GtkPlatformBrightness() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return Brightness::light;
  gboolean preferDark = FALSE;
  char* theme = nullptr;
  // Reading a string property hands over a copy, which is freed once the name has been taken from
  // it.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  // The unsigned char matters: std::tolower is undefined for negative values, which bytes outside
  // ASCII may have as plain char.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The name is in lower case by now, so "Adwaita-dark" and "Adwaita:dark" are both dark. Only the
  // ending counts: "Darkish" stays light.
  const bool darkTheme = name.ends_with("-dark") || name.ends_with(":dark");
  return preferDark || darkTheme ? Brightness::dark : Brightness::light;
}

}  // namespace zelk::app
