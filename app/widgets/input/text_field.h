// An outlined text field: the outline (AppInputBorder, radius 16) with its label floating in a
// notch of the top edge, the entry, an optional suffix, and under it the supporting text or the
// validator's error, checked on every edit.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>

#include <functional>
#include <optional>
#include <string>

namespace zelk::app::widgets {

struct TextFieldOptions {
  std::string label;
  std::string value;
  std::optional<std::string> hint;
  std::optional<std::string> suffix;
  std::optional<std::string> supporting;
  bool obscure = false;
  std::optional<int> maxLength;  // characters; longer input is cut
  std::function<std::optional<std::string>(const std::string&)> validator;
};

class TextField : public Gtk::Box {
 public:
  explicit TextField(TextFieldOptions options);

  std::string text() const { return entry_->get_text(); }
  Gtk::Entry& entry() { return *entry_; }
  // Runs the validator and shows its answer; true when the text is valid.
  bool validate();
  std::optional<std::string> error() const { return error_; }
  // New label and hint, as after a language change; an error shown is asked again, so it
  // follows too.
  void relabel(std::string label, std::optional<std::string> hint);

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  void ShowMessage();

  TextFieldOptions options_;
  Gtk::Entry* entry_ = nullptr;
  Gtk::Label* label_ = nullptr;
  Gtk::Label* message_ = nullptr;
  Gtk::Box* frame_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace zelk::app::widgets
