// Keep-above through an X11 window manager: GTK 4 has no call for it, so the request is the
// window manager's own state protocol (a _NET_WM_STATE client message to the root window).
#pragma once

#include <gtk/gtk.h>

namespace zelk::app {

// Sends the request; false when the window is not a realized window on an X11 display.
bool RequestKeepAbove(GtkWindow* window, bool on);

}  // namespace zelk::app
