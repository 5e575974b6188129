/*
 * Brings a box's children in line with a list in two passes: first the children not listed are
 * removed, then the list is walked from the front and only what is out of place is inserted or
 * moved. After each step the places handled so far are final.
 */
#include "app/widgets/boxorder/box_order.h"

#include <gtkmm/flowboxchild.h>

#include <unordered_set>

namespace zelk::app::widgets {

void SetChildrenInOrder(Gtk::Box& box, const std::vector<Gtk::Widget*>& order) {
  const std::unordered_set<Gtk::Widget*> wanted(order.begin(), order.end());
  // Collected first, because removing a child during the walk would cut the link to its next
  // sibling.
  std::vector<Gtk::Widget*> gone;
  for (Gtk::Widget* child = box.get_first_child(); child; child = child->get_next_sibling()) {
    if (!wanted.contains(child)) gone.push_back(child);
  }
  for (Gtk::Widget* child : gone) box.remove(*child);
  Gtk::Widget* previous = nullptr;
  // With A B C shown and C A wanted, B is gone by now, C moves to the start, and A already follows
  // it and is not touched.
  for (Gtk::Widget* child : order) {
    if (child->get_parent() != &box) {
      if (previous) {
        box.insert_child_after(*child, *previous);
      } else {
        box.insert_child_at_start(*child);
      }
    } else if (child->get_prev_sibling() != previous) {
      if (previous) {
        box.reorder_child_after(*child, *previous);
      } else {
        box.reorder_child_at_start(*child);
      }
    }
    previous = child;
  }
}

void SetChildrenInOrder(Gtk::FlowBox& box, const std::vector<Gtk::Widget*>& order) {
  const std::unordered_set<Gtk::Widget*> wanted(order.begin(), order.end());
  std::vector<Gtk::Widget*> gone;
  for (int i = 0; Gtk::FlowBoxChild* holder = box.get_child_at_index(i); ++i) {
    if (!wanted.contains(holder->get_child())) gone.push_back(holder->get_child());
  }
  for (Gtk::Widget* child : gone) box.remove(*child);
  for (int i = 0; i < static_cast<int>(order.size()); ++i) {
    Gtk::Widget* child = order[i];
    auto* holder = dynamic_cast<Gtk::FlowBoxChild*>(child->get_parent());
    if (holder && holder->get_parent() == &box) {
      if (holder->get_index() == i) continue;
      // The reference keeps a managed child from being freed by the removal.
      child->reference();  // out of its holder for the move only
      box.remove(*child);
      box.insert(*child, i);
      child->unreference();
    } else {
      box.insert(*child, i);
    }
  }
}

}  // namespace zelk::app::widgets
