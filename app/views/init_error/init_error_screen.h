// The one screen of a start-up that failed before the application existed: what went wrong,
// the error and its stack trace as selectable text, and a button that copies both, which has the
// keyboard first.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace zelk::app {

class InitErrorScreen {
 public:
  InitErrorScreen(std::string error, std::string stackTrace);
  ~InitErrorScreen();
  InitErrorScreen(const InitErrorScreen&) = delete;
  InitErrorScreen& operator=(const InitErrorScreen&) = delete;

  // The screen's root widget (owned by the screen until a parent takes it).
  GtkWidget* widget() const { return root_; }
  // What the copy button puts on the clipboard.
  std::string ClipboardText() const;
  // Copies the details and shows the confirmation for 2 s.
  void CopyToClipboard();
  // The confirmation shown at the bottom, empty while none is shown.
  std::string ConfirmationText() const;

 private:
  static void OnCopy(GtkButton*, gpointer self);
  static void OnFirstMap(GtkWidget* copy, gpointer self);

  std::string error_;
  std::string stack_;
  GtkWidget* root_ = nullptr;
  GtkWidget* toast_ = nullptr;
  GtkWidget* copy_ = nullptr;
  guint toast_timer_ = 0;
  gulong first_focus_ = 0;  // the copy button's handler that takes the focus once
};

}  // namespace zelk::app
