// The frame that every modal dialog of the desktop shares: a window over the parent, titled and
// headed by its title, then a body for the dialog's content and a row of buttons at the end.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace zelk::app {

struct ModalFrame {
  GtkWidget* window = nullptr;
  GtkWidget* body = nullptr;     // a vertical box
  GtkWidget* buttons = nullptr;  // a horizontal box, at the end
};

// A modal window, not yet presented; without a parent it stands alone, with one it goes when
// the parent goes. Not dismissible: the window offers no close button.
ModalFrame NewModalFrame(GtkWindow* parent, const std::string& title, bool dismissible);

}  // namespace zelk::app
