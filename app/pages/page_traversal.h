// The arrow keys inside the home page: focus moves in the pressed direction among the controls
// of the part it is in (the shown page, the narrow window's tab bar); where nothing lies further
// that way, it goes on to the next (down, right) or previous (up, left) control of the part
// around it, and never leaves the home page's group through the arrows. One per home page,
// made with it. Main loop only.
#pragma once

#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/widget.h>

#include <set>

namespace zelk::app::pages {

class PageTraversal {
 public:
  // `group`: the home page's group of parts; the arrows pressed inside it are handled here.
  explicit PageTraversal(Gtk::Widget& group);
  ~PageTraversal();
  PageTraversal(const PageTraversal&) = delete;
  PageTraversal& operator=(const PageTraversal&) = delete;

  // A part of its own inside the group (it must lie inside it).
  void addScope(Gtk::Widget& scope) { scopes_.insert(&scope); }
  void removeScope(Gtk::Widget& scope) { scopes_.erase(&scope); }

  // Moves focus from `focus` (inside the group) one step in the direction, GTK's up, down,
  // left or right; whether it moved.
  bool inDirection(Gtk::Widget& focus, Gtk::DirectionType direction);

 private:
  // The part that holds the widget: the widget itself when it is a part, else its nearest
  // enclosing part; none outside the group.
  Gtk::Widget* NearestScope(Gtk::Widget& widget);
  // The part around a part; none around the group (what lies beyond is the window's).
  Gtk::Widget* EnclosingScope(Gtk::Widget& scope);

  Gtk::Widget& group_;
  Glib::RefPtr<Gtk::EventControllerKey> keys_;
  std::set<Gtk::Widget*> scopes_;
};

}  // namespace zelk::app::pages
