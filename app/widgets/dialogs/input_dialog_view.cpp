#include "app/widgets/dialogs/input_dialog_view.h"

#include <algorithm>
#include <string_view>

#include "app/l10n/l10n.h"
#include "app/widgets/dialogs/modal_frame.h"

namespace zelk::app {
namespace {

// A short std::string keeps its bytes inline and leaves a copy of them behind on every move;
// one on the heap hands its one buffer on, so the text reaches its taker, who wipes it, with no
// stray copy on the way.
constexpr size_t kHeapCapacity = 32;

// The most a GTK entry buffer holds.
constexpr size_t kEntryMaxLength = 65535;

constexpr int kEntryWidth = 300;

InputDialogView* ViewOf(gpointer data) { return static_cast<InputDialogView*>(data); }

}  // namespace

InputDialogView::InputDialogView(InputDialog dialog, bool dismissible)
    : dialog_(std::move(dialog)), dismissible_(dismissible) {}

InputDialogView::~InputDialogView() {
  // The window went without an answer (its parent was destroyed): that is a dismissal.
  if (!answered_) done_.Complete(std::nullopt);
}

std::shared_ptr<InputDialogView> InputDialogView::Show(GtkWindow* parent, InputDialog dialog, bool dismissible) {
  std::shared_ptr<InputDialogView> view(new InputDialogView(std::move(dialog), dismissible));
  view->Build(parent);
  g_object_set_data_full(G_OBJECT(view->window_), "zelk-input-dialog", new std::shared_ptr<InputDialogView>(view),
                         [](gpointer data) { delete static_cast<std::shared_ptr<InputDialogView>*>(data); });
  gtk_window_present(view->window());
  gtk_widget_grab_focus(view->entry_);
  return view;
}

void InputDialogView::Build(GtkWindow* parent) {
  ModalFrame frame = NewModalFrame(parent, dialog_.title, dismissible_);
  window_ = frame.window;

  entry_ = gtk_entry_new();
  GtkEntry* entry = GTK_ENTRY(entry_);
  if (dialog_.obscure) {
    GtkEntryBuffer* secure = gtk_password_entry_buffer_new();
    gtk_entry_set_buffer(entry, secure);
    g_object_unref(secure);
    gtk_entry_set_visibility(entry, FALSE);
    gtk_entry_set_input_purpose(entry, GTK_INPUT_PURPOSE_PASSWORD);
  }
  if (dialog_.maxLength)
    gtk_entry_set_max_length(entry, static_cast<int>(std::min(*dialog_.maxLength, kEntryMaxLength)));
  gtk_editable_set_text(GTK_EDITABLE(entry_), dialog_.value.c_str());
  gtk_widget_set_size_request(entry_, kEntryWidth, -1);
  gtk_box_append(GTK_BOX(frame.body), entry_);

  const auto& l = AppLocalizations::of();
  cancel_ = gtk_button_new_with_label(l.cancel().c_str());
  confirm_ = gtk_button_new_with_label(l.confirm().c_str());
  gtk_widget_add_css_class(confirm_, "suggested-action");
  gtk_box_append(GTK_BOX(frame.buttons), cancel_);
  gtk_box_append(GTK_BOX(frame.buttons), confirm_);

  // The window outlives none of these handlers: GTK drops them when it is destroyed.
  g_signal_connect(cancel_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) { ViewOf(self)->Cancel(); }), this);
  g_signal_connect(confirm_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) { ViewOf(self)->Confirm(); }), this);
  g_signal_connect(entry_, "activate", G_CALLBACK(+[](GtkEntry*, gpointer self) { ViewOf(self)->Confirm(); }), this);
  g_signal_connect(entry_, "changed", G_CALLBACK(+[](GtkEditable*, gpointer self) {
                     if (ViewOf(self)->dialog_.validateWhileTyping) ViewOf(self)->Validate();
                   }),
                   this);
  // Closing the window is the barrier's dismissal, refused when the dialog is not dismissible.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer self) -> gboolean {
                     InputDialogView* view = ViewOf(self);
                     if (!view->dismissible_) return TRUE;
                     if (!view->answered_) {
                       view->answered_ = true;
                       view->done_.Complete(std::nullopt);
                     }
                     return FALSE;
                   }),
                   this);
}

bool InputDialogView::showsInvalid() const { return entry_ && gtk_widget_has_css_class(entry_, "error"); }

bool InputDialogView::Validate() {
  const std::string_view text = gtk_editable_get_text(GTK_EDITABLE(entry_));
  const bool valid = !dialog_.validator || dialog_.validator(text);
  if (valid) {
    gtk_widget_remove_css_class(entry_, "error");
  } else {
    gtk_widget_add_css_class(entry_, "error");
  }
  return valid;
}

void InputDialogView::Confirm() {
  if (answered_ || !Validate()) return;
  const std::string_view typed = gtk_editable_get_text(GTK_EDITABLE(entry_));
  std::string text;
  text.reserve(std::max(typed.size() + 1, kHeapCapacity));
  text.assign(typed);
  Answer(std::move(text));
}

void InputDialogView::Cancel() { Answer(std::nullopt); }

void InputDialogView::Answer(std::optional<std::string> text) {
  if (answered_) return;
  answered_ = true;
  auto keep = shared_from_this();  // destroying the window lets go of its hold on this view
  done_.Complete(std::move(text));
  gtk_window_destroy(window());
}

}  // namespace zelk::app
