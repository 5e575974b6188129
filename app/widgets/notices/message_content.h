// The inside of one notice card: the level's icon, the text (three lines at most, then an
// ellipsis) and, when the notice has an action, a compact tonal button that first closes the
// notice and then runs the action.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>

#include "app/models/derived/view_state.h"

namespace zelk::app::notices {

class MessageContent {
 public:
  // cancel: closes the notice (not swiped).
  MessageContent(const CommonMessage& message, std::function<void()> cancel);
  ~MessageContent();
  MessageContent(const MessageContent&) = delete;
  MessageContent& operator=(const MessageContent&) = delete;

  GtkWidget* widget() const { return root_; }
  GtkWidget* icon() const { return icon_; }
  GtkWidget* text() const { return text_; }
  GtkWidget* actionButton() const { return button_; }
  // What the action button does.
  void Press();

 private:
  GtkWidget* root_;
  GtkWidget* icon_ = nullptr;
  GtkWidget* text_;
  GtkWidget* button_ = nullptr;
  std::optional<MessageAction> action_;
  std::function<void()> cancel_;
};

}  // namespace zelk::app::notices
