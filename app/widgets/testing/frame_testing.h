// Test support: whether a window stops drawing frames once nothing on it moves, and waiting for
// the frame that lays out what was just added.
#pragma once

#include <gtk/gtk.h>

#include "app/widgets/testing/main_loop_testing.h"

namespace zelk::app::testing {

// Turns the main loop until a quarter second passes without the window's frame clock updating
// a frame (what moves first, a hover or a resize, may settle meanwhile), at most `millis`;
// answers whether it came to rest.
inline bool ComesToRest(GtkWidget* window, int millis = 10000) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (clock == nullptr) return false;
  int frames = 0;
  auto count = +[](GdkFrameClock*, gpointer data) { ++*static_cast<int*>(data); };
  const gulong id = g_signal_connect(clock, "update", G_CALLBACK(count), &frames);
  const bool rest = WaitUntil(
      [&] {
        frames = 0;
        Pump(250);
        return frames == 0;
      },
      millis);
  g_signal_handler_disconnect(clock, id);
  return rest;
}

// Asks the widget's frame clock for a layout and turns the main loop until that frame has been
// painted, at most `millis`: a widget just added has its place only after such a frame, and a
// loaded machine may give it late.
inline bool PassesALayout(GtkWidget* widget, int millis = 10000) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  if (clock == nullptr) return false;
  bool painted = false;
  auto mark = +[](GdkFrameClock*, gpointer data) { *static_cast<bool*>(data) = true; };
  const gulong id = g_signal_connect(clock, "after-paint", G_CALLBACK(mark), &painted);
  gtk_widget_queue_allocate(widget);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
  const bool done = WaitUntil([&] { return painted; }, millis);
  g_signal_handler_disconnect(clock, id);
  return done;
}

}  // namespace zelk::app::testing
