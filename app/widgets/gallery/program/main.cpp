// widget_gallery [--dark] [--width N]: the kit's widgets in one window, for a developer to
// look at and try with the keyboard and pointer.
#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/widgets/gallery/gallery.h"

int main(int argc, char** argv) {
  bool dark = false;
  int width = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dark") == 0)
      dark = true;
    else if (std::strcmp(argv[i], "--width") == 0 && i + 1 < argc)
      width = std::stoi(argv[++i]);
  }
  auto app = Gtk::Application::create("app.zelk.WidgetGallery");
  std::unique_ptr<Gtk::Window> window;
  std::unique_ptr<zelk::app::widgets::Gallery> gallery;
  app->signal_activate().connect([&] {
    window = std::make_unique<Gtk::Window>();
    window->set_title("Widget gallery");
    window->set_default_size(width, 760);
    gallery = std::make_unique<zelk::app::widgets::Gallery>(*window, dark);
    app->add_window(*window);
    window->present();
  });
  return app->run(1, argv);
}
