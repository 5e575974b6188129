#include "app/lib/gtk_presenter.h"

#include <memory>

#include "app/status/status_manager.h"
#include "app/widgets/dialogs/input_dialog_view.h"
#include "app/widgets/dialogs/modal_frame.h"

namespace zelk::app {
namespace {

// One open dialog: its window and the answer it will give.
struct OpenDialog {
  GtkWidget* window = nullptr;
  ui::Completer<std::optional<bool>> done;
  bool answered = false;

  // The window went without an answer (its parent was destroyed): that is a dismissal.
  ~OpenDialog() {
    if (!answered) done.Complete(std::nullopt);
  }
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

void GtkPresenter::withdraw(const std::string& message) { dismissNotifier(message, MessageLevel::info); }

ui::Future<std::optional<std::string>> GtkPresenter::showInputDialog(InputDialog dialog, bool dismissible) {
  return InputDialogView::Show(parent_, std::move(dialog), dismissible)->result();
}

ui::Future<std::optional<bool>> GtkPresenter::showDialog(Dialog dialog, bool dismissible) {
  auto open = std::make_shared<OpenDialog>();
  auto result = open->done.future();
  ModalFrame frame = NewModalFrame(parent_, dialog.title, dismissible);
  open->window = frame.window;
  GtkWindow* window = GTK_WINDOW(open->window);
  GtkWidget* scroll = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), Dialog::kMessageMaxHeight);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
  gtk_widget_set_size_request(scroll, Dialog::kMessageWidth, -1);
  GtkWidget* message = gtk_label_new(dialog.message.c_str());
  gtk_label_set_selectable(GTK_LABEL(message), TRUE);
  // The text is selected with the pointer; the keyboard belongs to the buttons. A focusable
  // label would take the focus as the window opens and show a caret in the message.
  gtk_widget_set_focusable(message, FALSE);
  gtk_label_set_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_xalign(GTK_LABEL(message), 0);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroll), message);
  gtk_box_append(GTK_BOX(frame.body), scroll);
  GtkWidget* first = nullptr;
  for (const auto& action : dialog.actions) {
    GtkWidget* button = gtk_button_new_with_label(action.label.c_str());
    if (!first) first = button;
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
          auto* d = static_cast<ButtonData*>(data);
          auto keep = d->dialog;  // the answer destroys the window and with it this data
          keep->Answer(d->value);
        }),
        new ButtonData{open, action.value}, [](gpointer data, GClosure*) { delete static_cast<ButtonData*>(data); },
        GConnectFlags(0));
    gtk_box_append(GTK_BOX(frame.buttons), button);
  }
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
  // The first button has the focus, as in the window's own dialogs: Return gives the answer
  // that changes nothing where there is one to give (cancel comes first), Tab reaches the others.
  if (first) gtk_window_set_focus(window, first);
  gtk_window_present(window);
  return result;
}

}  // namespace zelk::app
