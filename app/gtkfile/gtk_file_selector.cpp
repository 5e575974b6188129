/*
 * Shows a native GTK file dialog and hands the choice back through a future. Show allocates an
 * OpenDialog, connects OnResponse and returns at once; the response then completes the future with
 * a location or none. Saving to a place that is not native takes one step more: an asynchronous
 * write whose callback, OnWritten, completes the future instead. Whichever path ends the exchange
 * calls Finish exactly once, which releases the dialog and the OpenDialog.
 */
#include "app/gtkfile/gtk_file_selector.h"

#include <stdexcept>

#include "app/common/print/print.h"

namespace zelk::app {
namespace {

// One open dialog: it owns itself until the dialog answers.
struct OpenDialog {
  // Holds the reference that creating the chooser gave; Finish drops it.
  GtkFileChooserNative* dialog = nullptr;
  ui::Completer<std::optional<std::string>> done;
  bool save = false;
  // Written here only when a save goes to a file that is not native; otherwise freed with the
  // struct.
  std::string bytes;
};

// A local path when the place has one, else its URI.
std::string LocationOf(GFile* file) {
  char* path = g_file_get_path(file);
  std::string out;
  if (path != nullptr) {
    out = path;
    g_free(path);
    return out;
  }
  char* uri = g_file_get_uri(file);
  out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Must come last, after the future is completed, because the completer is deleted along with the
// struct.
void Finish(OpenDialog* open) {
  g_object_unref(open->dialog);
  delete open;
}

void OnWritten(GObject* source, GAsyncResult* result, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  GError* error = nullptr;
  const std::string location = LocationOf(G_FILE(source));
  if (g_file_replace_contents_finish(G_FILE(source), result, nullptr, &error)) {
    open->done.Complete(location);
  } else {
    const std::string why = "cannot write " + location + ": " + (error ? error->message : "unknown error");
    g_clear_error(&error);
    ui::commonPrint().log("saveFile " + why, ui::PrintLevel::warning);
    // The caller sees the failure as an exception carrying the same text that was logged.
    open->done.CompleteException(std::make_exception_ptr(std::runtime_error(why)));
  }
  Finish(open);
}

void OnResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  // Without the handler, a further response cannot reach an OpenDialog that is already deleted or
  // busy writing.
  g_signal_handlers_disconnect_by_data(dialog, data);
  // The chooser returns a new reference, so each path below that has a file must release it. Any
  // response other than accept leaves it null and counts as a cancel.
  GFile* file = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)) : nullptr;
  if (file == nullptr) {
    open->done.Complete(std::nullopt);
    Finish(open);
    return;
  }
  if (open->save && !g_file_is_native(file)) {
    // The write holds the bytes for as long as it runs; they are not copied.
    auto* owned = new std::string(std::move(open->bytes));
    // The bytes object takes over the string and deletes it when its last reference goes.
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    // The write goes on after this function returns, so ownership of the OpenDialog passes to
    // OnWritten and Finish is not called here.
    g_file_replace_contents_bytes_async(file, bytes, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, OnWritten, open);
    // The running operation keeps its own references to the bytes and the file; these two lines
    // drop only ours.
    g_bytes_unref(bytes);
    g_object_unref(file);
    return;
  }
  open->done.Complete(LocationOf(file));
  g_object_unref(file);
  Finish(open);
}

ui::Future<std::optional<std::string>> Show(GtkWindow* parent, GtkFileChooserAction action, const std::string& startDir,
                                            const std::string* suggestedName, std::string bytes) {
  auto* open = new OpenDialog();
  open->save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  open->bytes = std::move(bytes);
  open->dialog = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open->dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->dialog);
  if (!startDir.empty()) {
    GFile* dir = g_file_new_for_path(startDir.c_str());
    // A start folder that is gone leaves the dialog where it would start anyway.
    gtk_file_chooser_set_current_folder(chooser, dir, nullptr);
    g_object_unref(dir);
  }
  if (suggestedName) gtk_file_chooser_set_current_name(chooser, suggestedName->c_str());
  // Taken before the dialog is shown, since the response handler may delete the OpenDialog that
  // holds the completer.
  auto result = open->done.future();
  g_signal_connect(open->dialog, "response", G_CALLBACK(OnResponse), open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->dialog));
  return result;
}

}  // namespace

GtkFileSelector::GtkFileSelector(GtkWindow* parent) : parent_(parent) {
  // Our own reference keeps the window object valid for dialogs opened later, even if others let
  // go of it.
  if (parent_) g_object_ref(parent_);
}

GtkFileSelector::~GtkFileSelector() {
  if (parent_) g_object_unref(parent_);
}

ui::Future<std::optional<std::string>> GtkFileSelector::openFile(std::string startDir) {
  return Show(parent_, GTK_FILE_CHOOSER_ACTION_OPEN, startDir, nullptr, {});
}

ui::Future<std::optional<std::string>> GtkFileSelector::saveFile(std::string suggestedName, std::string bytes,
                                                                 std::string startDir) {
  // Show reads the name through the pointer before it returns, so pointing at this parameter is
  // enough.
  return Show(parent_, GTK_FILE_CHOOSER_ACTION_SAVE, startDir, &suggestedName, std::move(bytes));
}

}  // namespace zelk::app
