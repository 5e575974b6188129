#include "app/widgets/boxorder/box_order.h"

#include <unordered_set>

namespace zelk::app::widgets {

void SetChildrenInOrder(Gtk::Box& box, const std::vector<Gtk::Widget*>& order) {
  const std::unordered_set<Gtk::Widget*> wanted(order.begin(), order.end());
  std::vector<Gtk::Widget*> gone;
  for (Gtk::Widget* child = box.get_first_child(); child; child = child->get_next_sibling()) {
    if (!wanted.contains(child)) gone.push_back(child);
  }
  for (Gtk::Widget* child : gone) box.remove(*child);
  Gtk::Widget* previous = nullptr;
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

}  // namespace zelk::app::widgets
