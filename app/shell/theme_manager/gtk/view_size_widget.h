// A GTK container of one child that gives the child all of its space and, on every
// allocation, hands the size to a ViewSizeLayoutState.
#pragma once

#include <gtk/gtk.h>

#include "app/shell/theme_manager/view_size_layout.h"

namespace zelk::app {

// A floating widget; the state must outlive it or be detached with ViewSizeWidgetDetach.
GtkWidget* ViewSizeWidgetNew(GtkWidget* child, ViewSizeLayoutState* state);
void ViewSizeWidgetDetach(GtkWidget* widget);

}  // namespace zelk::app
