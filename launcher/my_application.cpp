#include "my_application.h"

#include <gdk/x11/gdkx.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>

#include "app/lib/nimbra.h"

namespace {

// A plain title only on X11 under a window manager other than GNOME Shell; a header bar with
// a close button everywhere else (Wayland, GNOME Shell, no screen).
bool WantsPlainTitle(Gtk::Window& window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window.gobj()));
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GdkX11Screen* screen = gdk_x11_display_get_screen(display);
  const char* wm = screen ? gdk_x11_screen_get_window_manager_name(screen) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  return wm != nullptr && std::string(wm) != "GNOME Shell";
}

}  // namespace

Glib::RefPtr<MyApplication> MyApplication::create() {
  g_set_prgname(kApplicationId);
  return Glib::make_refptr_for_instance<MyApplication>(new MyApplication());
}

MyApplication::MyApplication() : Gtk::Application(kApplicationId, Gio::Application::Flags::HANDLES_COMMAND_LINE) {
  // Registered with the session manager, the application hears when the session ends and
  // runs its ordered exit.
  property_register_session() = true;
}

int MyApplication::on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& commandLine) {
  if (!have_arguments_) {
    int argc = 0;
    char** argv = commandLine->get_arguments(argc);
    for (int i = 1; i < argc; ++i) arguments_.emplace_back(argv[i]);
    g_strfreev(argv);
    have_arguments_ = true;
  }
  const bool hadWindow = window_ != nullptr;
  activate();
  // A later start: the running UI brings its window to the front.
  if (hadWindow) nimbra_present();
  return 0;
}

void MyApplication::on_activate() {
  if (window_) return;
  CreateWindow();
}

void MyApplication::CreateWindow() {
  window_ = std::make_unique<Gtk::ApplicationWindow>();
  add_window(*window_);
  if (WantsPlainTitle(*window_)) {
    window_->set_title(kTitle);
  } else {
    auto* header = Gtk::make_managed<Gtk::HeaderBar>();
    header->set_title_widget(*Gtk::make_managed<Gtk::Label>(kTitle));
    header->set_show_title_buttons(true);
    window_->set_titlebar(*header);
    window_->set_title(kTitle);
  }
  window_->set_default_size(kWidth, kHeight);
  auto* view = static_cast<GtkWidget*>(nimbra_create_view());
  gtk_window_set_child(GTK_WINDOW(window_->gobj()), view);
  gtk_widget_grab_focus(view);
  // The window stays hidden here: the UI shows it once it has started.
  std::vector<const char*> argv;
  for (const auto& a : arguments_) argv.push_back(a.c_str());
  if (nimbra_start(window_->gobj(), static_cast<int>(argv.size()), argv.data()) != 0) {
    g_warning("the UI did not start");
  }
}
