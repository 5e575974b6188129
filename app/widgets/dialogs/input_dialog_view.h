// The input dialog on the desktop: a modal window over the application window with the title,
// one entry, Cancel and Confirm. Confirm (or Enter in the entry) closes it with the text while
// the text is valid; Cancel, and closing the window when it is dismissible, close it with none.
// A hidden text lives in GTK's password buffer, which keeps it out of swap and wipes it when
// the dialog ends; whoever takes the confirmed text wipes it after use. Main loop only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/state/global_state.h"

namespace zelk::app {

class InputDialogView : public std::enable_shared_from_this<InputDialogView> {
 public:
  // Opens the dialog (transient for the parent, when there is one). The window keeps the view
  // alive until it is destroyed; the caller may keep it too.
  static std::shared_ptr<InputDialogView> Show(GtkWindow* parent, InputDialog dialog, bool dismissible);
  ~InputDialogView();
  InputDialogView(const InputDialogView&) = delete;
  InputDialogView& operator=(const InputDialogView&) = delete;

  // The confirmed text, or none.
  ui::Future<std::optional<std::string>> result() const { return done_.future(); }
  bool closed() const { return answered_; }

  // Confirms when the text is valid (and shows it invalid otherwise); cancels.
  void Confirm();
  void Cancel();

  // Its parts, while it is open.
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  GtkEntry* entry() const { return GTK_ENTRY(entry_); }
  GtkWidget* cancelButton() const { return cancel_; }
  GtkWidget* confirmButton() const { return confirm_; }
  // Whether the entry is marked invalid.
  bool showsInvalid() const;

 private:
  InputDialogView(InputDialog dialog, bool dismissible);
  void Build(GtkWindow* parent);
  // Marks the entry by the validator's verdict on its text and gives that verdict.
  bool Validate();
  void Answer(std::optional<std::string> text);

  InputDialog dialog_;
  bool dismissible_;
  bool answered_ = false;
  ui::Completer<std::optional<std::string>> done_;
  GtkWidget* window_ = nullptr;
  GtkWidget* entry_ = nullptr;
  GtkWidget* cancel_ = nullptr;
  GtkWidget* confirm_ = nullptr;
};

}  // namespace zelk::app
