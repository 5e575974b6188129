/*
 * Builds a card's row of GTK widgets from one message and holds its own reference to the row until
 * the destructor. The icon and the button exist only when the level has an icon name or the
 * message has an action; otherwise their pointers stay null. A click reaches Press(), which works
 * on the copy of the action taken at construction.
 */
#include "app/widgets/notices/message_content.h"

#include "app/widgets/notices/notice_style.h"

namespace zelk::app::notices {

MessageContent::MessageContent(const CommonMessage& message, std::function<void()> cancel)
    : root_(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12))),
      text_(gtk_label_new(message.text.c_str())),
      action_(message.actionState),
      cancel_(std::move(cancel)) {
  gtk_widget_set_valign(root_, GTK_ALIGN_CENTER);
  gtk_widget_set_vexpand(root_, TRUE);
  const LevelStyle style = StyleOf(message.level);
  if (style.iconName) {
    icon_ = gtk_image_new_from_icon_name(style.iconName);
    gtk_image_set_pixel_size(GTK_IMAGE(icon_), kIconSize);
    gtk_widget_add_css_class(icon_, style.iconClass);
    gtk_box_append(GTK_BOX(root_), icon_);
  }
  GtkLabel* label = GTK_LABEL(text_);
  gtk_label_set_wrap(label, TRUE);
  // Falls back to breaking inside a word that is wider than the line, so a long string without
  // spaces still wraps.
  gtk_label_set_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
  gtk_label_set_lines(label, kTextLines);
  gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(label, 0);
  gtk_widget_set_hexpand(text_, TRUE);
  gtk_box_append(GTK_BOX(root_), text_);
  if (action_) {
    button_ = gtk_button_new_with_label(action_->label.c_str());
    gtk_widget_add_css_class(button_, "notice-action");
    gtk_widget_set_valign(button_, GTK_ALIGN_CENTER);
    g_signal_connect_swapped(button_, "clicked", G_CALLBACK(+[](MessageContent* self) { self->Press(); }), this);
    gtk_box_append(GTK_BOX(root_), button_);
  }
}

MessageContent::~MessageContent() {
  // Someone else may still hold a reference to the button; a click after this point would
  // otherwise call Press() on a destroyed object.
  if (button_) g_signal_handlers_disconnect_by_data(button_, this);
  g_object_unref(root_);
}

void MessageContent::Press() {
  if (!action_) return;
  // Closing the notice may replace this content: keep what runs after it.
  auto cancel = cancel_;
  auto run = action_->onPressed;
  if (cancel) cancel();
  run();
}

}  // namespace zelk::app::notices
