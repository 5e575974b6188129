// The editor's find panel, shown while find mode is on: the search input (with the case and
// regular-expression toggles inside its right end), the result ("none", or "3/12" for the third
// of twelve matches) and the previous, next and close buttons. Enter moves to the next match
// and keeps the keyboard in the input. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/togglebutton.h>
#include <gtksourceview/gtksource.h>

#include <functional>
#include <string>

namespace zelk::app::editor {

// "none" without a match, else the 1-based current match over the count.
std::string FindResultText(int position, int count, const std::string& none);

class FindPanel : public Gtk::Box {
 public:
  // `mobile`: the result and buttons above the input, 120 high; otherwise one row, 64 high.
  FindPanel(GtkSourceView* view, GtkSourceSearchContext* search, bool mobile, std::function<void()> onClose);
  ~FindPanel() override;

  // Find mode on: the panel shows and the keyboard goes to its input.
  void start();
  void stop();
  bool active() const { return get_visible(); }
  void next();
  void previous();
  std::string resultText() const { return result_->get_text(); }
  Gtk::Entry& input() { return *input_; }

 private:
  void Update();
  void Step(bool forward);
  void Select(const GtkTextIter& start, const GtkTextIter& end);

  GtkSourceView* view_;
  GtkSourceSearchContext* search_;
  GtkSourceSearchSettings* settings_;
  std::function<void()> on_close_;
  Gtk::Entry* input_ = nullptr;
  Gtk::Label* result_ = nullptr;
  Gtk::Button* previous_ = nullptr;
  Gtk::Button* next_ = nullptr;
  Gtk::ToggleButton* case_ = nullptr;
  Gtk::ToggleButton* regex_ = nullptr;
  int current_ = 0;
  gulong count_handler_ = 0, mark_handler_ = 0;
};

}  // namespace zelk::app::editor
