// Test support: the app's theme published, and a widget shown in an undecorated window of a
// given size on the display, the call returning once the window has that width.
#pragma once

#include <gtkmm/window.h>
#include <pango/pangocairo.h>

#include <memory>
#include <vector>

#include "app/widgets/context/context.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/testing/main_loop_testing.h"

namespace zelk::app::testing {

// The theme the app's root publishes, of the default seed.
inline void PublishTestTheme(bool dark = false) {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  widgets::PublishTheme(widgets::ColorScheme::FromSeed(widgets::kDefaultSeed, colour::SchemeVariant::tonalSpot, dark),
                        1.0, context);
  g_object_unref(context);
}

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

// Every mapped widget of type W at or below `root`, in tree order.
template <class W>
void MappedOfKind(Gtk::Widget& root, std::vector<W*>& out) {
  if (auto* w = dynamic_cast<W*>(&root); w && root.get_mapped()) out.push_back(w);
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling()) MappedOfKind(*c, out);
}

// A widget inside a modal host (where its sheets and dialogs open) in such a window.
struct HostedWindow {
  std::unique_ptr<widgets::ModalHost> host;
  std::unique_ptr<Gtk::Window> window;
  bool Show(Gtk::Widget& content, int width, int height) {
    host = std::make_unique<widgets::ModalHost>(content);
    window = PresentInWindow(*host, width, height);
    return window != nullptr;
  }
  // Destroys the window and the host, and lets GTK finish with them.
  void Close() {
    if (window) window->destroy();
    host.reset();
    window.reset();
    Pump(50);
  }
};

}  // namespace zelk::app::testing
