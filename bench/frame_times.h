// The frame timing of the window benchmarks: each frame's time from its update phase to the
// end of its paint, and the figures of a run of them.
#pragma once

#include <gdkmm/frameclock.h>
#include <glib.h>
#include <gtkmm/window.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "app/widgets/context/context.h"

namespace zelk::bench {

struct FrameFigures {
  double median, p99, longest, under16;  // milliseconds; the last one a share in per cent
};

inline FrameFigures FrameFiguresOf(std::vector<double> ms) {
  if (ms.empty()) return {0, 0, 0, 0};
  std::sort(ms.begin(), ms.end());
  const auto under = std::count_if(ms.begin(), ms.end(), [](double v) { return v < 16.0; });
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(),
          100.0 * static_cast<double>(under) / static_cast<double>(ms.size())};
}

// One line of figures for a phase of `count` frames over `rows` rows, the name padded to `width`.
inline FrameFigures PrintFrameFigures(const char* name, const std::vector<double>& ms, size_t rows, int width) {
  const FrameFigures f = FrameFiguresOf(ms);
  std::printf(
      "%-*s %zu frames over %zu rows: median %.2f ms, 99th percentile %.2f ms, longest %.2f ms, under 16 ms %.1f%%\n",
      width, name, ms.size(), rows, f.median, f.p99, f.longest, f.under16);
  return f;
}

// Once the window is realised, `record` hears each frame's time in milliseconds.
inline void TimeEachFrame(Gtk::Window& window, std::function<void(double)> record) {
  struct Timer {
    std::function<void(double)> record;
    gint64 start = -1;
  };
  auto timer = std::make_shared<Timer>(Timer{std::move(record)});
  window.signal_realize().connect([&window, timer] {
    auto clock = window.get_frame_clock();
    g_signal_connect(clock->gobj(), "update", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       static_cast<Timer*>(data)->start = g_get_monotonic_time();
                     }),
                     timer.get());
    g_signal_connect(clock->gobj(), "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
                       auto* t = static_cast<Timer*>(data);
                       if (t->start >= 0) t->record(static_cast<double>(g_get_monotonic_time() - t->start) / 1000.0);
                       t->start = -1;
                     }),
                     timer.get());
  });
  // The timer lives as long as the window.
  window.signal_destroy().connect([timer] {});
}

// The application's light theme at scale 1, as the window benchmarks draw.
inline void PublishBenchTheme() {
  PangoContext* context = pango_font_map_create_context(pango_cairo_font_map_get_default());
  app::widgets::PublishTheme(
      app::widgets::ColorScheme::FromSeed(app::widgets::kDefaultSeed, app::colour::SchemeVariant::tonalSpot, false),
      1.0, context);
  g_object_unref(context);
}

}  // namespace zelk::bench
