/*
 * Gives widgets the current theme and text metrics, a window width test, accessible names and the
 * clean-up of children. PublishTheme stores the theme and metrics in the global state, and the
 * accessors read them from there on each call, so a widget that asks again after a publication
 * gets the new ones.
 */
#include "app/widgets/context/context.h"

#include <gtkmm/window.h>

#include <vector>

#include "app/state/global_state.h"
#include "app/widgets/theme/style_sheet.h"

namespace zelk::app::widgets {

CommonTheme& Theme() {
  if (const auto& theme = globalState().theme()) return *theme;
  // Built at the first call that finds no published theme and kept for the process, so the
  // returned reference stays valid.
  static CommonTheme fallback(ColorScheme::FromSeed(kDefaultSeed, colour::SchemeVariant::tonalSpot, false), 1.0);
  return fallback;
}

const ColorScheme& Scheme() { return Theme().scheme(); }
const TextTheme& Texts() { return Theme().textTheme(); }

Measure* CurrentMeasure() { return globalState().measure().get(); }

namespace {
std::vector<std::function<void()>>& ThemeListeners() {
  static std::vector<std::function<void()>> listeners;
  return listeners;
}
}  // namespace

void OnThemePublished(std::function<void()> listener) { ThemeListeners().push_back(std::move(listener)); }

void PublishTheme(ColorScheme scheme, double textScaleFactor, PangoContext* context) {
  auto theme = std::make_shared<CommonTheme>(std::move(scheme), textScaleFactor);
  globalState().SetMeasure(std::make_shared<Measure>(Measure::of(context, textScaleFactor, theme->textTheme())));
  InstallStyleSheet(theme->scheme(), theme->textTheme());
  globalState().SetTheme(std::move(theme));
  // Runs after SetTheme so that a listener calling Scheme() gets the new colours. A listener must
  // not register another from here, as growing the vector would invalidate this loop.
  for (const auto& listener : ThemeListeners()) listener();
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) window->queue_draw();
}

bool IsMobileView(const Gtk::Widget& widget) {
  const Gtk::Root* root = const_cast<Gtk::Widget&>(widget).get_root();
  const auto* window = dynamic_cast<const Gtk::Window*>(root);
  // A widget outside a window has a null root, which the cast passes on as null.
  if (!window) return false;
  return window->get_width() <= kMobileViewMaxWidth;
}

}  // namespace zelk::app::widgets

namespace zelk::app::widgets {
void SetAccessibleName(Gtk::Widget& widget, const std::string& name) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
  // GTK 4.8 offers no reading of accessible properties; the name is kept for readers too.
  g_object_set_data_full(G_OBJECT(widget.gobj()), "zelk-accessible-name", g_strdup(name.c_str()), g_free);
}

std::string AccessibleNameOf(const Gtk::Widget& widget) {
  // A name set to the empty string is found here too, so the button's label does not replace it.
  if (auto* name = static_cast<const char*>(g_object_get_data(G_OBJECT(widget.gobj()), "zelk-accessible-name")))
    return name;
  if (GTK_IS_BUTTON(widget.gobj()))
    if (const char* label = gtk_button_get_label(GTK_BUTTON(const_cast<GtkWidget*>(widget.gobj())))) return label;
  return "";
}
}  // namespace zelk::app::widgets

namespace zelk::app::widgets {
// Each unparent takes the first child off the list, which ends the loop. A second call finds no
// children, so the signal and the destructor can both run it.
void UnparentAll(Gtk::Widget& parent) {
  if (!parent.gobj() || !GTK_IS_WIDGET(parent.gobj())) return;  // GTK disposed it already
  while (Gtk::Widget* child = parent.get_first_child()) child->unparent();
}
void UnparentChildrenOnDestroy(Gtk::Widget& parent) {
  parent.signal_destroy().connect([&parent] { UnparentAll(parent); });
}
}  // namespace zelk::app::widgets
