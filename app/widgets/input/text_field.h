// An outlined text field: the outline (AppInputBorder, radius 16) with its label floating in a
// notch of the top edge, the entry, an optional suffix, and under it the supporting text or the
// validator's error, checked on every edit. A field of more than one line wraps its text and
// grows with it up to that many lines, then scrolls inside; Enter still submits.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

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
  int maxLines = 1;  // an obscured field has one
};

class TextField : public Gtk::Box {
 public:
  explicit TextField(TextFieldOptions options);

  std::string text() const;
  // The one-line field's entry; a field of more lines has a text view instead.
  Gtk::Entry& entry() { return *entry_; }
  Gtk::TextView* textView() { return view_; }
  // The widget that takes the keyboard, of either kind.
  Gtk::Widget& input();
  // Enter in the field.
  sigc::signal<void()>& signal_activate() { return activate_; }
  // The height of one line of text, and of the text area shown now.
  int lineHeight() const { return line_height_; }
  int textHeight() const;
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
  Gtk::Widget* BuildEntry();
  Gtk::Widget* BuildTextView();
  void Changed();
  void FitLines();

  TextFieldOptions options_;
  Gtk::Entry* entry_ = nullptr;
  Gtk::TextView* view_ = nullptr;
  Gtk::ScrolledWindow* scroller_ = nullptr;
  Gtk::Label* placeholder_ = nullptr;
  int line_height_ = 0;
  sigc::signal<void()> activate_;
  Gtk::Label* label_ = nullptr;
  Gtk::Label* message_ = nullptr;
  Gtk::Box* frame_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace zelk::app::widgets
