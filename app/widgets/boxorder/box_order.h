// A box's children set to a list: children not in it are removed (a managed one is freed),
// new ones are inserted, and a child already in its place is not touched. A widget taken out
// of its box loses the keyboard and a button's activation about to click; one left in place
// keeps both. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/flowbox.h>

#include <algorithm>
#include <vector>

namespace zelk::app::widgets {

void SetChildrenInOrder(Gtk::Box& box, const std::vector<Gtk::Widget*>& order);
// The same for a flow box, whose children sit in holders of its own: one that must move is
// taken out and put back, so only a child already in its place keeps a press.
void SetChildrenInOrder(Gtk::FlowBox& box, const std::vector<Gtk::Widget*>& order);

// The cards of a render: wanted holds one entry per card to show, in order, each with what its
// card shows and no card yet. An entry Same as one shown takes over that entry with its card
// (and whatever the build kept beside it), so the card stays the same widget; the others are
// built. Each shown entry is taken once: a second entry equal to it gets a card of its own.
// Gives the cards in order, for SetChildrenInOrder. Shown has `bool Same(const Shown&) const`
// and `Gtk::Widget* card`.
template <class Shown, class Build>
std::vector<Gtk::Widget*> KeepUnchangedCards(std::vector<Shown>& shown, std::vector<Shown> wanted, Build build) {
  std::vector<Gtk::Widget*> cards;
  cards.reserve(wanted.size());
  for (Shown& entry : wanted) {
    auto kept = std::find_if(shown.begin(), shown.end(), [&](const Shown& s) { return s.Same(entry); });
    if (kept != shown.end()) {
      entry = std::move(*kept);
      shown.erase(kept);
    } else {
      build(entry);
    }
    cards.push_back(entry.card);
  }
  shown = std::move(wanted);
  return cards;
}

}  // namespace zelk::app::widgets
