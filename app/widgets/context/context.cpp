#include "app/widgets/context/context.h"

#include <gtkmm/window.h>

#include "app/state/global_state.h"
#include "app/widgets/theme/style_sheet.h"

namespace zelk::app::widgets {

CommonTheme& Theme() {
  if (const auto& theme = globalState().theme()) return *theme;
  static CommonTheme fallback(ColorScheme::FromSeed(kDefaultSeed, colour::SchemeVariant::tonalSpot, false), 1.0);
  return fallback;
}

const ColorScheme& Scheme() { return Theme().scheme(); }
const TextTheme& Texts() { return Theme().textTheme(); }

Measure* CurrentMeasure() { return globalState().measure().get(); }

void PublishTheme(ColorScheme scheme, double textScaleFactor, PangoContext* context) {
  auto theme = std::make_shared<CommonTheme>(std::move(scheme), textScaleFactor);
  globalState().SetMeasure(std::make_shared<Measure>(Measure::of(context, textScaleFactor, theme->textTheme())));
  InstallStyleSheet(theme->scheme(), theme->textTheme());
  globalState().SetTheme(std::move(theme));
  for (Gtk::Window* window : Gtk::Window::list_toplevels()) window->queue_draw();
}

bool IsMobileView(const Gtk::Widget& widget) {
  const Gtk::Root* root = const_cast<Gtk::Widget&>(widget).get_root();
  const auto* window = dynamic_cast<const Gtk::Window*>(root);
  if (!window) return false;
  return window->get_width() <= kMobileViewMaxWidth;
}

}  // namespace zelk::app::widgets

namespace zelk::app::widgets {
void SetAccessibleName(Gtk::Widget& widget, const std::string& name) {
  gtk_accessible_update_property(GTK_ACCESSIBLE(widget.gobj()), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(), -1);
}
}  // namespace zelk::app::widgets
