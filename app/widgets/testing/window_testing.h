// Test support: a widget shown in an undecorated window of a given size on the display, the
// call returning once the window has that width.
#pragma once

#include <gtkmm/window.h>

#include <memory>

#include "app/widgets/testing/main_loop_testing.h"

namespace zelk::app::testing {

// None when the window did not get its size in time.
inline std::unique_ptr<Gtk::Window> PresentInWindow(Gtk::Widget& child, int width, int height) {
  auto window = std::make_unique<Gtk::Window>();
  window->set_decorated(false);
  window->set_default_size(width, height);
  window->set_child(child);
  window->present();
  if (!WaitUntil([&] { return child.get_width() == width; }, 20000)) return nullptr;
  Pump(150);
  return window;
}

}  // namespace zelk::app::testing
