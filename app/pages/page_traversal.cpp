/*
 * Turns plain arrow keys pressed inside a group widget into focus moves. The key handler takes the
 * window's focused widget, and inDirection asks the nearest scope around it to move focus that
 * way, then falls back to the scope outside that one. The group counts as the outermost scope
 * without being registered. Scopes are kept as bare pointers, so each has to be removed before its
 * widget goes.
 */
#include "app/pages/page_traversal.h"

#include <gdk/gdkkeysyms.h>

#include <gtkmm/window.h>

#include <optional>

namespace zelk::app::pages {
namespace {

std::optional<Gtk::DirectionType> ArrowOf(guint key) {
  switch (key) {
    case GDK_KEY_Up:
    case GDK_KEY_KP_Up:
      return Gtk::DirectionType::UP;
    case GDK_KEY_Down:
    case GDK_KEY_KP_Down:
      return Gtk::DirectionType::DOWN;
    case GDK_KEY_Left:
    case GDK_KEY_KP_Left:
      return Gtk::DirectionType::LEFT;
    case GDK_KEY_Right:
    case GDK_KEY_KP_Right:
      return Gtk::DirectionType::RIGHT;
    default:
      return std::nullopt;
  }
}

}  // namespace

PageTraversal::PageTraversal(Gtk::Widget& group) : group_(group), keys_(Gtk::EventControllerKey::create()) {
  auto& keys = keys_;
  // Bubbling: a focused control that uses the arrows itself (a text field's cursor) has them first.
  keys->set_propagation_phase(Gtk::PropagationPhase::BUBBLE);
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType state) {
        const auto direction = ArrowOf(key);
        const auto modifiers =
            Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::ALT_MASK | Gdk::ModifierType::SHIFT_MASK;
        // Lock states such as Caps Lock are not in the mask and do not stop the arrows;
        // Shift+Left, for one, passes on unhandled.
        if (!direction || (state & modifiers) != Gdk::ModifierType{}) return false;
        Gtk::Root* root = group_.get_root();
        auto* window = dynamic_cast<Gtk::Window*>(root);
        Gtk::Widget* focus = window ? window->get_focus() : nullptr;
        if (!focus || !(focus == &group_ || focus->is_ancestor(group_))) return false;
        inDirection(*focus, *direction);
        // Moved or not, the arrow stays inside the group: focus never leaves it this way.
        return true;
      },
      false);
  group_.add_controller(keys);
}

// The key handler captures this object, so its controller must leave the group first; the group
// therefore has to outlive this object.
PageTraversal::~PageTraversal() { group_.remove_controller(keys_); }

Gtk::Widget* PageTraversal::NearestScope(Gtk::Widget& widget) {
  for (Gtk::Widget* w = &widget; w; w = w->get_parent()) {
    if (w == &group_ || scopes_.contains(w)) return w;
  }
  return nullptr;
}

Gtk::Widget* PageTraversal::EnclosingScope(Gtk::Widget& scope) {
  // Ends the climb at the group, so the fallback cannot reach the window's other widgets.
  if (&scope == &group_) return nullptr;
  Gtk::Widget* parent = scope.get_parent();
  return parent ? NearestScope(*parent) : nullptr;
}

bool PageTraversal::inDirection(Gtk::Widget& focus, Gtk::DirectionType direction) {
  Gtk::Widget* scope = NearestScope(focus);
  if (!scope) return false;
  if (scope->child_focus(direction)) return true;
  Gtk::Widget* outer = EnclosingScope(*scope);
  if (!outer) return false;
  // Tab order replaces geometry here: Down on a scope's last control asks the outer scope for
  // TAB_FORWARD, Left on its first for TAB_BACKWARD. Just one level outward is tried.
  const bool forward = direction == Gtk::DirectionType::DOWN || direction == Gtk::DirectionType::RIGHT;
  return outer->child_focus(forward ? Gtk::DirectionType::TAB_FORWARD : Gtk::DirectionType::TAB_BACKWARD);
}

}  // namespace zelk::app::pages
