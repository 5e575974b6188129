#include "app/widgets/theme/widget_style.h"

#include <gtkmm/cssprovider.h>

namespace zelk::app::widgets {

void StyleWidget(Gtk::Widget& widget, const std::string& declarations) {
  // One provider per widget, loaded again when it is restyled: a new one each time would pile
  // up on a widget restyled as the user drags a colour.
  static const GQuark key = g_quark_from_static_string("zelk-widget-style");
  auto* css = static_cast<GtkCssProvider*>(g_object_get_qdata(G_OBJECT(widget.gobj()), key));
  if (!css) {
    css = gtk_css_provider_new();
    g_object_set_qdata_full(G_OBJECT(widget.gobj()), key, css, g_object_unref);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget.gobj()), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  Glib::wrap(css, /*take_copy=*/true)->load_from_data("* { " + declarations + " }");
}

}  // namespace zelk::app::widgets
