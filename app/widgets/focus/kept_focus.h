// KeptFocus: a block that builds its children again (a relabelled list, a palette after a pick)
// drops the keyboard with the control that had it, and GTK hands it to whatever comes first.
// Taken before the rebuild, it remembers which of the block's focusable controls had the
// keyboard, by its accessible name and its position; restored after, it gives the keyboard to
// the control of that name, else to the one now at that position (the last one when the block
// shrank), since a rebuild can add controls before it (a reset button after a pick).
#pragma once

#include <gtkmm/widget.h>

#include <optional>
#include <string>

namespace zelk::app::widgets {

class KeptFocus {
 public:
  // Remembers the focused control inside `block`; nothing when the keyboard is elsewhere.
  static KeptFocus Take(Gtk::Widget& block);
  // Gives the keyboard back to the control at the remembered position.
  void Restore(Gtk::Widget& block) const;

 private:
  std::optional<size_t> position_;
  std::string name_;
};

}  // namespace zelk::app::widgets
