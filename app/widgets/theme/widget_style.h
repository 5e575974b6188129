// A style rule given to one widget alone (pieces drawn in the scheme's colours).
#pragma once

#include <gtkmm/widget.h>

#include <string>

namespace zelk::app::widgets {

// `declarations` apply to the widget itself, for example "border-radius: 4px;".
void StyleWidget(Gtk::Widget& widget, const std::string& declarations);

}  // namespace zelk::app::widgets
