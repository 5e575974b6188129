// The root navigator's side for the desktop window: message and input dialogs as modal GTK
// windows over the application window, and passing notifiers as notice cards of the mounted
// status manager.
#pragma once

#include <gtk/gtk.h>

#include "app/state/global_state.h"

namespace zelk::app {

class GtkPresenter : public Presenter {
 public:
  explicit GtkPresenter(GtkWindow* parent) : parent_(parent) {}
  bool hasContext() const override { return parent_ != nullptr; }
  bool notify(const std::string& message) override;
  void withdraw(const std::string& message) override;
  ui::Future<std::optional<bool>> showDialog(Dialog dialog, bool dismissible) override;
  ui::Future<std::optional<std::string>> showInputDialog(InputDialog dialog, bool dismissible) override;

 private:
  GtkWindow* parent_;
};

}  // namespace zelk::app
