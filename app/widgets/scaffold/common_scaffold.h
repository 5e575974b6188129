// CommonScaffold: the frame of a page. An app bar 56 high (a back arrow and a search field while
// searching, else the title; the actions, spaced; a loading line along its bottom), the row of
// keyword chips, the content and an optional floating button. A floating button gives the
// content a bottom inset of 72 more than the scaffold was given, and scrolling the content
// toward its end folds the button, toward its start unfolds it.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/flowbox.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/navigation/back_layer.h"
#include "app/widgets/scaffold/loading_line.h"

namespace zelk::app::widgets {

struct AppBarSearchState {
  std::function<void(const std::string&)> onSearch;
  bool autoAddSearch = true;
  std::optional<std::string> query;  // present: the search layer is open
};

// The texts of the scaffold's own controls, from the message catalogue.
struct ScaffoldTexts {
  std::string back;         // "Back"
  std::string clearSearch;  // "Clear search"
  std::string search;       // "Search"
  std::string removeKeyword;
};

// How much room a floating button takes at the bottom of the content.
struct BottomInset {
  double inset = 0;
};
double BottomInsetOf(const Gtk::Widget& widget);
// Whether the floating button shows itself extended.
struct FabExtended {
  bool isExtended = true;
};

struct CommonScaffoldOptions {
  std::string title;
  std::vector<Gtk::Widget*> actions;  // managed
  bool isLoading = false;
  bool centerTitle = false;
  Gtk::Widget* floatingActionButton = nullptr;  // managed
  std::optional<AppBarSearchState> searchState;
  std::function<void(const std::vector<std::string>&)> onKeywordsUpdate;
  Gtk::Widget* appBar = nullptr;  // replaces the own app bar entirely
  // The way back from a page pushed over another: shows the leading back button, which closes
  // an open search layer first.
  std::function<void()> onLeave;
  ScaffoldTexts texts;
};

class CommonScaffold : public Gtk::Box {
 public:
  // Takes the body (managed).
  CommonScaffold(Gtk::Widget& body, CommonScaffoldOptions options);

  static CommonScaffold* Of(const Gtk::Widget& widget);

  void setLoading(bool loading);
  void setSearchState(std::optional<AppBarSearchState> state);
  void addKeyword(const std::string& keyword);
  void removeKeyword(const std::string& keyword);
  const std::vector<std::string>& keywords() const { return keywords_; }
  void handleExitSearching();
  // The back action of the page: closes an open search layer first. False when nothing closed.
  // Inside a navigator the open search layer is a local history entry of the page's route, so
  // the navigator's back action closes it too, and the page ceasing to be shown closes it.
  bool handleBack();

  bool searching() const { return search_ && search_->query.has_value(); }
  bool fabExtended() const { return fab_extended_; }
  Gtk::Label& titleLabel() { return *title_; }
  Gtk::Entry& searchEntry() { return *entry_; }
  Gtk::Button* searchButton() { return search_button_; }
  Gtk::Button& backButton() { return *back_; }
  Gtk::Button& clearButton() { return *clear_; }
  LoadingLine& loadingLine() { return *loading_; }
  Gtk::Widget& appBarArea() { return *bar_area_; }

 private:
  void ShowSearchLayer();
  void ClearOrExit();
  void RebuildChips();
  void SetFabExtended(bool extended);

  CommonScaffoldOptions options_;
  std::optional<AppBarSearchState> search_;
  std::vector<std::string> keywords_;
  bool fab_extended_ = true;
  Gtk::Overlay* bar_area_ = nullptr;
  Gtk::Box* bar_ = nullptr;
  Gtk::Label* title_ = nullptr;
  Gtk::Entry* entry_ = nullptr;
  Gtk::Button* back_ = nullptr;
  Gtk::Button* clear_ = nullptr;
  Gtk::Button* search_button_ = nullptr;
  Gtk::Box* actions_ = nullptr;
  LoadingLine* loading_ = nullptr;
  Gtk::FlowBox* chips_ = nullptr;
  bool exiting_ = false;
  // The open search layer on the page's route: a back action closes it before the page.
  std::unique_ptr<BackLayer> layer_;
  sigc::connection activity_;
};

}  // namespace zelk::app::widgets
