/*
 * Builds an unpresented modal window as a column of heading, body and button row, and hands back
 * the two inner boxes, which the caller fills before presenting the window.
 */
#include "app/widgets/dialogs/modal_frame.h"

namespace zelk::app {

ModalFrame NewModalFrame(GtkWindow* parent, const std::string& title, bool dismissible) {
  ModalFrame frame;
  frame.window = gtk_window_new();
  GtkWindow* window = GTK_WINDOW(frame.window);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  // This takes away just the close button; a close can still be requested by other means, so the
  // caller's close-request handler has to refuse it.
  gtk_window_set_deletable(window, dismissible);
  if (parent) {
    gtk_window_set_transient_for(window, parent);
    // A transient window does not go with its parent by itself.
    gtk_window_set_destroy_with_parent(window, TRUE);
  }

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(column, 16);
  gtk_widget_set_margin_bottom(column, 16);
  gtk_widget_set_margin_start(column, 16);
  gtk_widget_set_margin_end(column, 16);
  GtkWidget* heading = gtk_label_new(title.c_str());
  gtk_widget_add_css_class(heading, "title-4");
  gtk_box_append(GTK_BOX(column), heading);
  frame.body = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_box_append(GTK_BOX(column), frame.body);
  frame.buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(frame.buttons, GTK_ALIGN_END);
  gtk_box_append(GTK_BOX(column), frame.buttons);
  gtk_window_set_child(window, column);
  return frame;
}

}  // namespace zelk::app
