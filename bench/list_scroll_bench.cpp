// Scrolls a 10,000-row GtkListView of the kit's list rows from top to bottom at a steady speed
// and reports what the frame clock saw: the time each frame took from its update phase to the
// end of its paint, the longest one, and the share that stayed under 16 ms (one frame at 60 Hz).
// Run it on a virtual display with the renderer the other window benchmarks use:
//   GSK_RENDERER=cairo tests/desktop/private_session.sh build/bench/list_scroll_bench [pixels per frame, 320]
#include <gdkmm/frameclock.h>
#include <giomm/liststore.h>
#include <glib.h>
#include <gtkmm/application.h>
#include <gtkmm/listitem.h>
#include <gtkmm/listview.h>
#include <gtkmm/noselection.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/stringobject.h>
#include <gtkmm/window.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/widgets/context/context.h"
#include "app/widgets/list/list_item.h"

namespace {

using zelk::app::widgets::ListItem;
using zelk::app::widgets::ListTileOptions;

constexpr int kRows = 10000;

struct Run {
  double step = 320;              // five rows of 64 px a frame: every frame brings new rows
  std::vector<double> frames_ms;  // update to after-paint, per frame
  gint64 frame_start = -1;
  bool scrolling = false;
  bool finished = false;
};

Glib::RefPtr<Gtk::SignalListItemFactory> RowFactory() {
  auto factory = Gtk::SignalListItemFactory::create();
  factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
    item->set_child(*ListItem::plain(ListTileOptions{.title = "row", .subtitle = std::string("subtitle")}));
  });
  factory->signal_bind().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto text = std::dynamic_pointer_cast<Gtk::StringObject>(item->get_item());
    auto* row = dynamic_cast<ListItem*>(item->get_child());
    if (!text || !row) return;
    row->tile().title().set_text(text->get_string());
    row->tile().setSubtitle("Subtitle of " + std::string(text->get_string()));
  });
  return factory;
}

void Report(std::vector<double> frames) {
  if (frames.empty()) {
    std::puts("no frames");
    return;
  }
  std::sort(frames.begin(), frames.end());
  auto under = std::count_if(frames.begin(), frames.end(), [](double ms) { return ms < 16.0; });
  std::printf(
      "%zu frames over %d rows: longest %.2f ms, median %.2f ms, 99th percentile %.2f ms, "
      "under 16 ms %.1f%%\n",
      frames.size(), kRows, frames.back(), frames[frames.size() / 2],
      frames[std::min(frames.size() - 1, frames.size() * 99 / 100)],
      100.0 * static_cast<double>(under) / static_cast<double>(frames.size()));
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  if (argc > 1) run.step = std::atof(argv[1]);
  auto app = Gtk::Application::create("com.zelk.cloud.bench.listscroll", Gio::Application::Flags::NON_UNIQUE);
  std::unique_ptr<Gtk::Window> window;
  app->signal_activate().connect([&] {
    PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
    zelk::app::widgets::PublishTheme(
        zelk::app::widgets::ColorScheme::FromSeed(zelk::app::widgets::kDefaultSeed,
                                                  zelk::app::colour::SchemeVariant::tonalSpot, false),
        1.0, context);
    g_object_unref(context);

    auto rows = Gio::ListStore<Gtk::StringObject>::create();
    std::vector<Glib::RefPtr<Gtk::StringObject>> items;
    items.reserve(kRows);
    for (int i = 0; i < kRows; ++i) items.push_back(Gtk::StringObject::create("Row " + std::to_string(i + 1)));
    rows->splice(0, 0, items);
    auto* list = Gtk::make_managed<Gtk::ListView>(Gtk::NoSelection::create(rows), RowFactory());
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_child(*list);
    window = std::make_unique<Gtk::Window>();
    window->set_title("list scroll");
    window->set_default_size(680, 580);
    window->set_child(*scroller);

    // Timing starts with the first scroll step, once the window has shown its first frame.
    window->signal_realize().connect([&run, &window, scroller] {
      auto clock = window->get_frame_clock();
      g_signal_connect(clock->gobj(), "update", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                         auto* r = static_cast<Run*>(data);
                         if (r->scrolling) r->frame_start = g_get_monotonic_time();
                       }),
                       &run);
      g_signal_connect(
          clock->gobj(), "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
            auto* r = static_cast<Run*>(data);
            if (r->frame_start >= 0)
              r->frames_ms.push_back(static_cast<double>(g_get_monotonic_time() - r->frame_start) / 1000.0);
            r->frame_start = -1;
          }),
          &run);
      scroller->add_tick_callback([&run, &window, scroller](const Glib::RefPtr<Gdk::FrameClock>&) {
        auto adjustment = scroller->get_vadjustment();
        double end = adjustment->get_upper() - adjustment->get_page_size();
        if (end <= 0) return true;  // not laid out yet
        run.scrolling = true;
        if (adjustment->get_value() >= end) {
          run.finished = true;
          window->close();
          return false;
        }
        adjustment->set_value(std::min(end, adjustment->get_value() + run.step));
        return true;
      });
    });
    app->add_window(*window);
    window->present();
  });
  int status = app->run(1, argv);
  if (!run.finished) {
    std::puts("the list did not reach its end");
    return 1;
  }
  Report(run.frames_ms);
  return status;
}
