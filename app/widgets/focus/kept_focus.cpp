/*
 * Lists a block's focusable controls with the same depth-first walk before and after a rebuild,
 * which makes the remembered index comparable. No widget pointer is kept, so the old children may
 * be destroyed in between. An unset position makes Restore do nothing.
 */
#include "app/widgets/focus/kept_focus.h"

#include <gtkmm/root.h>

#include <algorithm>
#include <vector>

#include "app/widgets/context/context.h"

namespace zelk::app::widgets {
namespace {

// The controls that can take the keyboard, in tree order.
void Focusable(Gtk::Widget& widget, std::vector<Gtk::Widget*>& out) {
  if (!widget.get_visible() || !widget.is_sensitive()) return;
  if (widget.get_focusable() && widget.get_can_focus()) out.push_back(&widget);
  if (!widget.get_can_focus()) return;  // a subtree closed to the keyboard
  for (Gtk::Widget* c = widget.get_first_child(); c; c = c->get_next_sibling()) Focusable(*c, out);
}

}  // namespace

KeptFocus KeptFocus::Take(Gtk::Widget& block) {
  KeptFocus kept;
  Gtk::Root* root = block.get_root();
  Gtk::Widget* focus = root ? root->get_focus() : nullptr;
  if (!focus || (focus != &block && !focus->is_ancestor(block))) return kept;
  std::vector<Gtk::Widget*> controls;
  Focusable(block, controls);
  // No early exit: parents come before children in the list, so the last match is the innermost
  // control around the focus.
  for (size_t i = 0; i < controls.size(); ++i)
    if (controls[i] == focus || focus->is_ancestor(*controls[i])) {
      kept.position_ = i;
      kept.name_ = AccessibleNameOf(*controls[i]);
    }
  return kept;
}

void KeptFocus::Restore(Gtk::Widget& block) const {
  if (!position_) return;
  std::vector<Gtk::Widget*> controls;
  Focusable(block, controls);
  if (controls.empty()) {
    block.child_focus(Gtk::DirectionType::TAB_FORWARD);
    return;
  }
  if (!name_.empty())
    for (Gtk::Widget* c : controls)
      if (AccessibleNameOf(*c) == name_) {
        c->grab_focus();
        return;
      }
  // With position 4 and three controls left, index 2 is used.
  controls[std::min(*position_, controls.size() - 1)]->grab_focus();
}

}  // namespace zelk::app::widgets
