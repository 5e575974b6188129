// Test support: waiting until what the tests sent through the X server has been handled by the
// window. A fixed turn of the main loop after a press is not enough on a loaded machine: the
// server, or this process, may take longer, and the test would then look at a page the press
// has not reached yet, or send a second key before the first one was read.
#pragma once

#include <gdk/gdk.h>

#include "app/widgets/testing/main_loop_testing.h"

namespace zelk::app::testing {

// Counts the key and button releases (and the button presses) that reach any surface of the
// display, as GDK starts handing each to GTK. A release is handled in the same turn of the main loop as it is counted,
// so once the count is seen outside the loop, the press it ends has had all its effects.
class XDelivery {
 public:
  static XDelivery& Get() {
    static XDelivery* delivery = new XDelivery();  // the hook outlives every test
    return *delivery;
  }
  unsigned keyReleases() const { return key_releases_; }
  unsigned buttonReleases() const { return button_releases_; }
  unsigned buttonPresses() const { return button_presses_; }

 private:
  XDelivery() {
    g_type_class_ref(GDK_TYPE_SURFACE);  // its signals exist once its class does
    const guint signal = g_signal_lookup("event", GDK_TYPE_SURFACE);
    g_signal_add_emission_hook(signal, 0, &XDelivery::Hook, this, nullptr);
  }
  static gboolean Hook(GSignalInvocationHint*, guint count, const GValue* values, gpointer data) {
    auto* self = static_cast<XDelivery*>(data);
    if (count < 2) return TRUE;
    auto* event = static_cast<GdkEvent*>(g_value_peek_pointer(&values[1]));
    if (event == nullptr) return TRUE;
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type == GDK_KEY_RELEASE) ++self->key_releases_;
    if (type == GDK_BUTTON_RELEASE) ++self->button_releases_;
    if (type == GDK_BUTTON_PRESS) ++self->button_presses_;
    return TRUE;
  }

  unsigned key_releases_ = 0;
  unsigned button_releases_ = 0;
  unsigned button_presses_ = 0;
};

// Turns the main loop until `more` key (or button) releases past `from` have been handled, at
// most `millis`; answers whether they were. The bound is for a window that never had the
// keyboard or the pointer: a loaded two-core machine delivers within a few seconds.
inline bool KeyReleasesHandled(unsigned from, unsigned more, int millis = 20000) {
  return WaitUntil([&] { return XDelivery::Get().keyReleases() - from >= more; }, millis);
}
inline bool ButtonReleasesHandled(unsigned from, unsigned more, int millis = 20000) {
  return WaitUntil([&] { return XDelivery::Get().buttonReleases() - from >= more; }, millis);
}
inline bool ButtonPressesHandled(unsigned from, unsigned more, int millis = 20000) {
  return WaitUntil([&] { return XDelivery::Get().buttonPresses() - from >= more; }, millis);
}

}  // namespace zelk::app::testing
