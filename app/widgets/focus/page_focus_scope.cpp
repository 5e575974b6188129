#include "app/widgets/focus/page_focus_scope.h"

#include <gtkmm/binlayout.h>

#include "app/widgets/context/context.h"

namespace zelk::app::widgets {
namespace {

// The page moves focus within itself; at its ends it answers false, so that the window goes on
// with the widget after (or before) the page rather than wrapping round inside it.
gboolean FocusWithinPage(GtkWidget* scope, GtkDirectionType direction) {
  GtkWidget* child = gtk_widget_get_first_child(scope);
  return child && gtk_widget_get_visible(child) && gtk_widget_is_sensitive(child) &&
         gtk_widget_child_focus(child, direction);
}

void InitClass(void* klass, void*) { GTK_WIDGET_CLASS(klass)->focus = FocusWithinPage; }

}  // namespace

PageFocusScopeClass::PageFocusScopeClass() : Glib::ExtraClassInit(InitClass) {}

PageFocusScope::PageFocusScope(Gtk::Widget& child) : Glib::ObjectBase("ZelkPageFocusScope") {
  set_layout_manager(Gtk::BinLayout::create());
  child.set_parent(*this);
  UnparentChildrenOnDestroy(*this);
  set_hexpand(true);
  set_vexpand(true);
}

PageFocusScope::~PageFocusScope() { UnparentAll(*this); }

}  // namespace zelk::app::widgets
