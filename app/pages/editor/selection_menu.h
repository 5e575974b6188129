// The editor's selection menu: a row of text buttons drawn at the point the user right-clicked
// or long-pressed, inside the editor's own overlay (so taps in the editor leave it alone). It
// lists Copy and Cut while text is selected, Paste always, and Select all while some but not
// all text is selected; it goes when an entry is pressed, or when the selection becomes empty
// after it was shown. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/overlay.h>
#include <gtkmm/textview.h>

#include <vector>

namespace zelk::app::editor {

enum class SelectionAction { copy, paste, cut, selectAll };
// The entries for a selection of `selected` characters out of `total`.
std::vector<SelectionAction> SelectionEntries(int selected, int total);

class SelectionMenu {
 public:
  // The menu stands in `overlay` over `view`.
  SelectionMenu(Gtk::Overlay& overlay, Gtk::TextView& view);
  ~SelectionMenu();

  // At (x, y) of the overlay; a menu already open is replaced.
  void show(double x, double y);
  void remove();
  bool shown() const { return bar_ != nullptr; }

 private:
  void Build();
  void Run(SelectionAction action);

  Gtk::Overlay& overlay_;
  Gtk::TextView& view_;
  Gtk::Box* bar_ = nullptr;
  double x_ = 0, y_ = 0;
  bool just_shown_ = false;
  gulong changed_ = 0, mark_ = 0;
};

}  // namespace zelk::app::editor
