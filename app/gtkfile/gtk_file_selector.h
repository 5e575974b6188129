// The file dialogs over GTK 4's native chooser: the desktop portal where the desktop offers
// one, GTK's own dialog otherwise, modal over the application window. A save to a place
// that is no local file (a network share the desktop mounted) is written here through GIO;
// a local one is left to the picker, which writes every local choice.
#pragma once

#include <gtk/gtk.h>

#include "app/paths/picker.h"

namespace zelk::app {

class GtkFileSelector : public FileChooser {
 public:
  // The window the dialogs belong to; may be null.
  explicit GtkFileSelector(GtkWindow* parent);
  ~GtkFileSelector() override;
  GtkFileSelector(const GtkFileSelector&) = delete;
  GtkFileSelector& operator=(const GtkFileSelector&) = delete;

  // A local path, or the URI of a place that is not a local file; none when cancelled.
  ui::Future<std::optional<std::string>> openFile(std::string startDir) override;
  // A failed write to a place that is not a local file ends the future with the error.
  ui::Future<std::optional<std::string>> saveFile(std::string suggestedName, std::string bytes,
                                                  std::string startDir) override;

 private:
  GtkWindow* parent_;  // held by a reference of our own
};

}  // namespace zelk::app
