// The theme and the text metrics the widgets paint and measure with: those the global state
// publishes, or a light theme of the default seed before the theme root published one.
#pragma once

#include <gtkmm/widget.h>
#include <pango/pango.h>

#include <functional>
#include <memory>

#include "app/widgets/text/measure.h"
#include "app/widgets/theme/common_theme.h"

namespace zelk::app::widgets {

inline constexpr colour::Argb kDefaultSeed = 0xFF6750A4;

CommonTheme& Theme();
const ColorScheme& Scheme();
const TextTheme& Texts();
// None before a theme was published.
Measure* CurrentMeasure();

// What the theme root does on each of its changes: a new theme and new text metrics in the
// global state, and the style sheet of the stock widgets from the new scheme. Every toplevel
// window is redrawn.
void PublishTheme(ColorScheme scheme, double textScaleFactor, PangoContext* context);
// Runs after every publication from now on, for the life of the process (style rules made
// from the scheme are made again there).
void OnThemePublished(std::function<void()> listener);

// The mobile view: the widget's window is 600 wide or less (the store's view mode follows the
// same window width). Read once, without following later changes.
inline constexpr int kMobileViewMaxWidth = 600;
bool IsMobileView(const Gtk::Widget& widget);

}  // namespace zelk::app::widgets

namespace zelk::app::widgets {
// The name the accessibility bus gives the widget.
void SetAccessibleName(Gtk::Widget& widget, const std::string& name);
// The name given by SetAccessibleName, else a button's label; empty when it has none.
std::string AccessibleNameOf(const Gtk::Widget& widget);
}  // namespace zelk::app::widgets

namespace zelk::app::widgets {
// Unparents every child of a custom container. Containers call it both when GTK disposes them
// (the "destroy" signal, before GTK would finalize them with children) and in their destructor.
void UnparentAll(Gtk::Widget& parent);
void UnparentChildrenOnDestroy(Gtk::Widget& parent);
}  // namespace zelk::app::widgets
