// The column of notice cards over the pages: aligned to the top right, 4 pixels in from the
// sides, starting below the caption bar (the store's overlay top offset, plus the view's top
// inset, plus 8 pixels), newest on top and only as tall as its cards. It follows the entries
// of one status manager: each entry is a card in its transition, keyed by the notice's id.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/status/status_manager.h"
#include "app/store/store.h"
#include "app/widgets/notices/message_card.h"
#include "app/widgets/notices/message_transition.h"

namespace zelk::app::notices {

class NoticeColumn {
 public:
  static constexpr int kSideInset = 4;
  static constexpr int kGapBelowOffset = 8;
  // A desktop window has no system inset at its top.
  static constexpr int kTopInset = 0;

  NoticeColumn(ui::store::Container& container, StatusManager& manager);
  ~NoticeColumn();
  NoticeColumn(const NoticeColumn&) = delete;
  NoticeColumn& operator=(const NoticeColumn&) = delete;

  // The overlay child.
  GtkWidget* widget() const { return root_; }
  // The ids of the cards, top first.
  std::vector<std::string> CardIds() const;
  // None when the id has no card.
  MessageCard* card(const std::string& id);
  MessageTransition* transition(const std::string& id);

 private:
  struct Slot {
    std::unique_ptr<MessageCard> card;
    std::unique_ptr<MessageTransition> transition;
  };
  void Sync(const std::vector<StatusMessages::Entry>& entries);
  std::unique_ptr<Slot> MakeSlot(const StatusMessages::Entry& entry);
  void Drop(std::unique_ptr<Slot> slot);

  StatusMessages& messages_;
  GtkWidget* root_;
  std::map<std::string, std::unique_ptr<Slot>> slots_;
  ui::store::Subscription offset_sub_;
};

}  // namespace zelk::app::notices
