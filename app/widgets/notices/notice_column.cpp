/*
 * Keeps a vertical box of cards in step with a manager's list of messages. The list's listener
 * runs Sync(), which reuses the slot of a known id, makes one for a new id and drops those whose
 * entry is gone. Input goes the other way: the callbacks of cards and transitions change only the
 * list, and the box follows through Sync(). A card therefore stays in the box through its leave,
 * until its entry is removed.
 */
#include "app/widgets/notices/notice_column.h"

#include <cmath>

#include "app/providers/overlay_offset.h"

namespace zelk::app::notices {

NoticeColumn::NoticeColumn(ui::store::Container& container, StatusManager& manager)
    : messages_(manager.messages()), root_(GTK_WIDGET(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)))) {
  gtk_widget_add_css_class(root_, "notice-column");
  gtk_widget_set_halign(root_, GTK_ALIGN_END);
  gtk_widget_set_valign(root_, GTK_ALIGN_START);
  gtk_widget_set_margin_start(root_, kSideInset);
  gtk_widget_set_margin_end(root_, kSideInset);
  offset_sub_ = container.listen(
      overlayTopOffsetProvider,
      [this](const double*, double offset) {
        // An offset of 88 gives 88 + 0 + 8 = 96. A fractional offset is rounded to a whole pixel
        // first.
        gtk_widget_set_margin_top(root_, static_cast<int>(std::lround(offset)) + kTopInset + kGapBelowOffset);
      },
      true);
  messages_.SetListener([this](const std::vector<StatusMessages::Entry>& entries) { Sync(entries); });
  // Takes up the entries that were in the list before this column existed.
  Sync(messages_.entries());
}

NoticeColumn::~NoticeColumn() {
  // The listener captures this, so it goes first: no change of the list may call Sync() while the
  // slots are being taken down.
  messages_.SetListener({});
  while (!slots_.empty()) Drop(std::move(slots_.extract(slots_.begin()).mapped()));
  g_object_unref(root_);
}

std::vector<std::string> NoticeColumn::CardIds() const {
  std::vector<std::string> ids;
  // Walks the box because slots_ is sorted by id, which says nothing about the order on screen.
  for (GtkWidget* w = gtk_widget_get_first_child(root_); w; w = gtk_widget_get_next_sibling(w)) {
    for (const auto& [id, slot] : slots_)
      if (slot->transition->widget() == w) ids.push_back(id);
  }
  return ids;
}

MessageCard* NoticeColumn::card(const std::string& id) {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : it->second->card.get();
}

MessageTransition* NoticeColumn::transition(const std::string& id) {
  auto it = slots_.find(id);
  return it == slots_.end() ? nullptr : it->second->transition.get();
}

std::unique_ptr<NoticeColumn::Slot> NoticeColumn::MakeSlot(const StatusMessages::Entry& entry) {
  auto slot = std::make_unique<Slot>();
  CardCallbacks callbacks;
  callbacks.cancel = [this](const std::string& id, bool swiped) { messages_.cancelMessage(id, swiped); };
  callbacks.dragging = [this](const std::string& id, bool dragging) { messages_.setDragging(id, dragging); };
  slot->card = std::make_unique<MessageCard>(entry.message, std::move(callbacks));
  // The card must exist first, since the transition wraps its widget. The id is captured by value
  // because the callback runs long after the entry reference has ended.
  slot->transition = std::make_unique<MessageTransition>(
      slot->card->widget(), entry.visible, [this, id = entry.message.id] { messages_.removeMessage(id); });
  return slot;
}

void NoticeColumn::Drop(std::unique_ptr<Slot> slot) {
  // Removing a mapped widget unmaps it, which runs the transition's unmap handler, so the
  // transition must still be alive here. It is then destroyed before the card whose widget it
  // wraps.
  gtk_box_remove(GTK_BOX(root_), slot->transition->widget());
  slot->transition.reset();
  slot->card.reset();
}

void NoticeColumn::Sync(const std::vector<StatusMessages::Entry>& entries) {
  std::map<std::string, std::unique_ptr<Slot>> kept;
  // Null places the first entry at the front of the box; each later card goes right behind the one
  // before it.
  GtkWidget* previous = nullptr;
  for (const auto& entry : entries) {
    const std::string& id = entry.message.id;
    std::unique_ptr<Slot> slot;
    if (auto it = slots_.find(id); it != slots_.end()) {
      slot = std::move(it->second);
      // Erased here so that what is left in slots_ after the loop is exactly the cards without an
      // entry.
      slots_.erase(it);
      slot->card->SetMessage(entry.message);
      slot->transition->SetVisible(entry.visible, entry.swiped);
    } else {
      slot = MakeSlot(entry);
      // Each card as wide as its own content, against the right edge.
      gtk_widget_set_halign(slot->transition->widget(), GTK_ALIGN_END);
      gtk_box_append(GTK_BOX(root_), slot->transition->widget());
    }
    // Newest on top: the column's order is the entries' order.
    gtk_box_reorder_child_after(GTK_BOX(root_), slot->transition->widget(), previous);
    previous = slot->transition->widget();
    kept.emplace(id, std::move(slot));
  }
  for (auto& [id, slot] : slots_) Drop(std::move(slot));
  slots_ = std::move(kept);
}

}  // namespace zelk::app::notices
