// Test support: every Xlib header the tests use, included together, and then Xlib's macros
// that clash with names in the widgets' and pages' headers (Animation::Status, a Bool parameter)
// undone. The tests of many packages compile in one unit, so a header of Xlib read after those
// macros were undone would not parse, and one read before would break the headers after it: all
// are read here, at once. Tests pass true and false where Xlib takes its True and False.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>
#if __has_include(<X11/extensions/XTest.h>)
#include <X11/extensions/XTest.h>
#endif

#undef Bool
#undef Status
#undef True
#undef False
#undef None
#undef Success
#undef Always
