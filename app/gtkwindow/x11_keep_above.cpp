/*
 * Asks an X11 window manager to keep a window above the others, or to stop doing so, without
 * waiting for the answer.
 */
#include "app/gtkwindow/x11_keep_above.h"

#include <gdk/x11/gdkx.h>

namespace zelk::app {

bool RequestKeepAbove(GtkWindow* window, bool on) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_X11_SURFACE(surface)) return false;
  constexpr long kRemove = 0, kAdd = 1, kSourceApplication = 1;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = gdk_x11_surface_get_xid(surface);
  event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE");
  // Format 32 means the data is read as longs, matching l[] below.
  event.xclient.format = 32;
  event.xclient.data.l[0] = on ? kAdd : kRemove;
  event.xclient.data.l[1] = static_cast<long>(gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_ABOVE"));
  // A message can change two states at once; 0 leaves the second unused.
  event.xclient.data.l[2] = 0;
  event.xclient.data.l[3] = kSourceApplication;
  ::Display* xdisplay = gdk_x11_display_get_xdisplay(display);
  // The window manager listens on the root window with these masks, so they are what brings it the
  // message.
  XSendEvent(xdisplay, gdk_x11_display_get_xrootwindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // Xlib buffers requests; unflushed, this one could sit there while the caller polls for its
  // effect.
  XFlush(xdisplay);
  return true;
}

}  // namespace zelk::app
