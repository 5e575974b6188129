#include "app/lib/gtk_presenter.h"

#include <memory>

#include "app/manager/status/status_manager.h"

namespace zelk::app {
namespace {

// One open dialog: its window and the answer it will give.
struct OpenDialog {
  GtkWidget* window = nullptr;
  ui::Completer<std::optional<bool>> done;
  bool answered = false;

  void Answer(std::optional<bool> value) {
    if (answered) return;
    answered = true;
    done.Complete(value);
    gtk_window_destroy(GTK_WINDOW(window));
  }
};

struct ButtonData {
  std::shared_ptr<OpenDialog> dialog;
  bool value;
};

}  // namespace

bool GtkPresenter::notify(const std::string& message) { return showNotifier(message); }

ui::Future<std::optional<bool>> GtkPresenter::showDialog(Dialog dialog, bool dismissible) {
  auto open = std::make_shared<OpenDialog>();
  auto result = open->done.future();
  open->window = gtk_window_new();
  GtkWindow* window = GTK_WINDOW(open->window);
  gtk_window_set_title(window, dialog.title.c_str());
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_deletable(window, dismissible);
  if (parent_) gtk_window_set_transient_for(window, parent_);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_margin_top(box, 16);
  gtk_widget_set_margin_bottom(box, 16);
  gtk_widget_set_margin_start(box, 16);
  gtk_widget_set_margin_end(box, 16);
  GtkWidget* title = gtk_label_new(dialog.title.c_str());
  gtk_widget_add_css_class(title, "title-4");
  gtk_box_append(GTK_BOX(box), title);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), Dialog::kMessageMaxHeight);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_widget_set_size_request(scroll, Dialog::kMessageWidth, -1);
  GtkWidget* message = gtk_label_new(dialog.message.c_str());
  gtk_label_set_selectable(GTK_LABEL(message), TRUE);
  gtk_label_set_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), message);
  gtk_box_append(GTK_BOX(box), scroll);
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  for (const auto& action : dialog.actions) {
    GtkWidget* button = gtk_button_new_with_label(action.label.c_str());
    g_signal_connect_data(
        button, "clicked",
        G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto* d = static_cast<ButtonData*>(data);
          auto keep = d->dialog;  // the answer destroys the window and with it this data
          keep->Answer(d->value);
        }),
        new ButtonData{open, action.value}, [](gpointer data, GClosure*) { delete static_cast<ButtonData*>(data); },
        GConnectFlags(0));
    gtk_box_append(GTK_BOX(buttons), button);
  }
  gtk_box_append(GTK_BOX(box), buttons);
  gtk_window_set_child(window, box);
  // Closing the window is the barrier's dismissal.
  g_signal_connect_data(
      window, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
        auto keep = static_cast<ButtonData*>(data)->dialog;
        if (!keep->answered) {
          keep->answered = true;
          keep->done.Complete(std::nullopt);
        }
        return FALSE;
      }),
      new ButtonData{open, false}, [](gpointer data, GClosure*) { delete static_cast<ButtonData*>(data); },
      GConnectFlags(0));
  gtk_window_present(window);
  return result;
}

}  // namespace zelk::app
