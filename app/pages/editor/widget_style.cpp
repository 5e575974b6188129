/*
 * Wraps CSS declarations in a "* { }" rule and adds it to the widget's own style context, so other
 * widgets keep their look.
 */
#include "app/pages/editor/widget_style.h"

#include <gtkmm/cssprovider.h>

namespace zelk::app::editor {

void StyleWidget(Gtk::Widget& widget, const std::string& declarations) {
  auto css = Gtk::CssProvider::create();
  css->load_from_data("* { " + declarations + " }");
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget.gobj()), GTK_STYLE_PROVIDER(css->gobj()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace zelk::app::editor
