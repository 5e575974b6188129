/*
 * Lays out a page from top to bottom: the app bar, the keyword chips and the content, which is
 * wrapped in an overlay when there is a floating button. setSearchState switches the bar between
 * title and search field: the constructor ends with it, and the search button and every way out of
 * the search go through it. Whether search is open is not stored apart but read from the presence
 * of a query in search_. Widgets inside reach the scaffold, its bottom inset and the button's fold
 * state through scopes attached here. When the page brings its own app bar, the scaffold's bar
 * controls are not made.
 */
#include "app/widgets/scaffold/common_scaffold.h"

#include <glibmm/main.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/eventcontrollerscroll.h>
#include <gtkmm/image.h>

#include <algorithm>

#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/context/scope.h"
#include "app/widgets/navigation/navigator.h"

namespace zelk::app::widgets {
namespace {

constexpr int kAppBarHeight = 56;
constexpr int kSearchMaxLength = 256;
// Added to the inset the scaffold itself stands in: 20 from above gives the content 92.
constexpr double kFabInset = 72;

struct ScaffoldLink {
  CommonScaffold* scaffold;
};

// The button has no text, so the tooltip also serves as its accessible name.
Gtk::Button* IconButton(const char* icon, const std::string& tooltip) {
  auto* b = Gtk::make_managed<Gtk::Button>();
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon);
  b->set_child(*image);
  b->add_css_class("icon");
  b->set_tooltip_text(tooltip);
  SetAccessibleName(*b, tooltip);
  return b;
}

}  // namespace

// Gives 0 for a widget with no inset around it, so callers can add the result without a check.
double BottomInsetOf(const Gtk::Widget& widget) {
  BottomInset* b = Scope<BottomInset>::Find(widget);
  return b ? b->inset : 0;
}

// Null when the widget is not inside a scaffold.
CommonScaffold* CommonScaffold::Of(const Gtk::Widget& widget) {
  ScaffoldLink* link = Scope<ScaffoldLink>::Find(widget);
  return link ? link->scaffold : nullptr;
}

// search_ reads from options_, not from the parameter, which has already been moved from. This
// relies on options_ being declared before search_.
CommonScaffold::CommonScaffold(Gtk::Widget& body, CommonScaffoldOptions options)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), options_(std::move(options)), search_(options_.searchState) {
  add_css_class("zelk-surface");
  Scope<ScaffoldLink>::Attach(*this, ScaffoldLink{this});
  bar_area_ = Gtk::make_managed<Gtk::Overlay>();
  bar_area_->set_size_request(-1, kAppBarHeight);
  bar_area_->add_css_class("zelk-app-bar");
  if (options_.appBar) {
    bar_area_->set_child(*options_.appBar);
  } else {
    bar_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
    bar_->set_margin_start(16);
    bar_->set_margin_end(4);
    back_ = IconButton("go-previous-symbolic", options_.texts.back);
    // An open search is closed before the page is left. With no onLeave the button only ends the
    // search, and handleExitSearching returns at once if none is open.
    back_->signal_clicked().connect([this] {
      if (searching() || !options_.onLeave)
        handleExitSearching();
      else
        options_.onLeave();
    });
    bar_->append(*back_);
    title_ = Gtk::make_managed<Gtk::Label>(options_.title);
    title_->add_css_class("title-large");
    title_->set_hexpand(true);
    title_->set_xalign(options_.centerTitle ? 0.5f : 0.0f);
    title_->set_ellipsize(Pango::EllipsizeMode::END);
    bar_->append(*title_);
    entry_ = Gtk::make_managed<Gtk::Entry>();
    entry_->set_max_length(kSearchMaxLength);
    entry_->set_placeholder_text(options_.texts.search);
    entry_->set_hexpand(true);
    entry_->add_css_class("title-large");
    SetAccessibleName(*entry_, options_.texts.search);
    // Runs for each edit, including text set by code; ClearOrExit and handleExitSearching rely on
    // this to report the emptied field.
    entry_->signal_changed().connect([this] {
      if (search_ && search_->onSearch && !exiting_) search_->onSearch(entry_->get_text());
    });
    bar_->append(*entry_);
    // The order here is the order on screen: clear, search, then the page's own actions.
    std::vector<Gtk::Widget*> actions;
    clear_ = IconButton("edit-clear-symbolic", options_.texts.clearSearch);
    clear_->signal_clicked().connect([this] { ClearOrExit(); });
    actions.push_back(clear_);
    search_button_ = IconButton("system-search-symbolic", options_.texts.search);
    search_button_->signal_clicked().connect([this] { ShowSearchLayer(); });
    actions.push_back(search_button_);
    for (Gtk::Widget* a : options_.actions) actions.push_back(a);
    actions_ = GenActions(actions);
    bar_->append(*actions_);
    bar_->set_valign(Gtk::Align::CENTER);
    bar_area_->set_child(*bar_);
  }
  loading_ = Gtk::make_managed<LoadingLine>();
  loading_->setLoading(options_.isLoading);
  // Laid over the bar rather than stacked under it, so showing the line does not move the content.
  bar_area_->add_overlay(*loading_);
  append(*bar_area_);

  chips_ = Gtk::make_managed<Gtk::FlowBox>();
  chips_->set_selection_mode(Gtk::SelectionMode::NONE);
  chips_->set_column_spacing(8);
  chips_->set_row_spacing(8);
  chips_->set_margin(16);
  // A flow box stops at 7 children per line by default; the high limit lets the width decide where
  // the chips wrap.
  chips_->set_max_children_per_line(100);
  // Hidden while there are no keywords, or its margin of 16 would leave an empty strip below the
  // bar.
  chips_->set_visible(false);
  append(*chips_);

  // Points at what is finally appended: the body itself, or the overlay that holds it when there
  // is a floating button.
  Gtk::Widget* content = &body;
  body.set_vexpand(true);
  if (options_.floatingActionButton) {
    auto* stack = Gtk::make_managed<Gtk::Overlay>();
    stack->set_child(body);
    Gtk::Widget& fab = *options_.floatingActionButton;
    fab.set_halign(Gtk::Align::END);
    fab.set_valign(Gtk::Align::END);
    fab.set_margin(16);
    stack->add_overlay(fab);
    stack->set_vexpand(true);
    // The content's inset and the button's lift follow the scaffold's own place.
    signal_realize().connect([this, stack, &fab] {
      // Waits for realize because the scaffold has no parent yet while it is being constructed.
      // With an inset of 20 above, the content gets 92 and the button's bottom margin becomes 36;
      // with none, 72 and 16.
      const double p = Scope<BottomInset>::FindAbove(*this) ? Scope<BottomInset>::FindAbove(*this)->inset : 0;
      Scope<BottomInset>::Attach(*stack, BottomInset{kFabInset + p});
      Scope<FabExtended>::Attach(fab, FabExtended{fab_extended_});
      fab.set_margin_bottom(16 + static_cast<int>(p));
    });
    auto scroll = Gtk::EventControllerScroll::create();
    scroll->set_flags(Gtk::EventControllerScroll::Flags::VERTICAL);
    // Ahead of the scrolled content, which takes the wheel for itself; it goes on to it.
    scroll->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
    scroll->signal_scroll().connect(
        [this](double, double dy) {
          if (dy > 0)
            SetFabExtended(false);
          else if (dy < 0)
            SetFabExtended(true);
          return false;
        },
        false);
    stack->add_controller(scroll);
    content = stack;
  }
  append(*content);

  auto keys = Gtk::EventControllerKey::create();
  // handleBack runs only for Escape. When there is no search to close it returns false, and the
  // key goes on to other handlers.
  keys->signal_key_pressed().connect(
      [this](guint key, guint, Gdk::ModifierType) { return key == GDK_KEY_Escape && handleBack(); }, false);
  add_controller(keys);
  // Comes last because it sets the visibility of controls that must all exist by now.
  setSearchState(search_);
}

// Scroll events come in quick runs, so an unchanged state returns early instead of attaching the
// same value again.
void CommonScaffold::SetFabExtended(bool extended) {
  if (extended == fab_extended_) return;
  fab_extended_ = extended;
  if (options_.floatingActionButton) Scope<FabExtended>::Attach(*options_.floatingActionButton, FabExtended{extended});
}

void CommonScaffold::setLoading(bool loading) { loading_->setLoading(loading); }

void CommonScaffold::setSearchState(std::optional<AppBarSearchState> state) {
  search_ = std::move(state);
  // With the page's own app bar the state is stored but there are no controls to switch.
  if (!bar_) return;
  // Only the presence of a query counts, so an empty one means open as well.
  const bool open = searching();
  back_->set_visible(open || options_.onLeave);
  title_->set_visible(!open);
  entry_->set_visible(open);
  clear_->set_visible(open);
  search_button_->set_visible(!open && search_ && search_->autoAddSearch);
  // The scaffold decides the visibility of the page's actions: each call with search closed shows
  // them all, including one the page had hidden itself.
  for (Gtk::Widget* a : options_.actions) a->set_visible(!open);
  // One layer is made per opening; further state updates while search is open keep it.
  if (open && !layer_) {
    // Leaving the search destroys this layer, so the exit waits for the idle loop instead of
    // running inside the layer's own callback.
    layer_ = std::make_unique<BackLayer>(
        [this] { Glib::signal_idle().connect_once(sigc::mem_fun(*this, &CommonScaffold::handleExitSearching)); });
    layer_->update(Navigator::RouteOf(*this), PageActivity::IsActiveOf(*this));
    // Passes on whether the page is active, with the route looked up afresh each time.
    activity_ = PageActivity::OnChange(*this, [this](bool active) {
      if (layer_) layer_->update(Navigator::RouteOf(*this), active);
    });
  } else if (!open && layer_) {
    activity_.disconnect();
    layer_.reset();
  }
  if (open)
    bar_area_->add_css_class("searching");
  else
    bar_area_->remove_css_class("searching");
  // Runs on every call while search is open, so a state update also brings the focus back to the
  // field.
  if (open) entry_->grab_focus();
}

// Opens the search by giving the query an empty text, which is present and so counts as open. Does
// nothing if the page offers no search.
void CommonScaffold::ShowSearchLayer() {
  if (!search_) return;
  AppBarSearchState s = *search_;
  s.query = "";
  setSearchState(s);
}

// Works in two steps: the first press empties the field and keeps the search open, and a press on
// an empty field closes it.
void CommonScaffold::ClearOrExit() {
  if (!entry_->get_text().empty()) {
    entry_->set_text("");  // reports the empty query through the field's change
    return;
  }
  handleExitSearching();
}

// Reports an empty query either way: emptying a filled field does so through its change signal,
// while an empty field sends no signal and needs the direct call.
void CommonScaffold::handleExitSearching() {
  // Makes a repeated call harmless, such as the layer's deferred one when the search has been
  // closed in the meantime.
  if (!searching()) return;
  if (!entry_->get_text().empty())
    entry_->set_text("");
  else if (search_->onSearch)
    search_->onSearch("");
  // Drops only the query; the callback and the search button setting stay, so the search can be
  // opened again.
  AppBarSearchState s = *search_;
  s.query.reset();
  setSearchState(s);
  // The field that had the focus is now hidden, so focus moves to the button that reopens the
  // search, if it is shown.
  if (search_button_->get_visible()) search_button_->grab_focus();
}

bool CommonScaffold::handleBack() {
  if (!searching()) return false;
  handleExitSearching();
  return true;
}

// Keywords keep the order they were added in. A duplicate is ignored and reports nothing, and so
// is the removal of a keyword that is not there.
void CommonScaffold::addKeyword(const std::string& keyword) {
  if (std::find(keywords_.begin(), keywords_.end(), keyword) != keywords_.end()) return;
  keywords_.push_back(keyword);
  RebuildChips();
}

void CommonScaffold::removeKeyword(const std::string& keyword) {
  auto it = std::find(keywords_.begin(), keywords_.end(), keyword);
  if (it == keywords_.end()) return;
  keywords_.erase(it);
  RebuildChips();
}

void CommonScaffold::RebuildChips() {
  while (Gtk::Widget* child = chips_->get_first_child()) chips_->remove(*child);
  // Each chip captures its keyword by value, since references into keywords_ would not survive
  // changes to the list.
  for (const std::string& k : keywords_)
    chips_->append(*Gtk::make_managed<CommonChip>(
        k, std::function<void()>{}, [this, k] { removeKeyword(k); }, options_.texts.removeKeyword));
  chips_->set_visible(!keywords_.empty());
  // The report waits for the idle loop and passes the list as it is by then: adding "a" and "b" in
  // a row calls back twice, both times with both keywords. track_obj drops the call if the
  // scaffold is destroyed first.
  if (options_.onKeywordsUpdate)
    Glib::signal_idle().connect_once(sigc::track_obj([this] { options_.onKeywordsUpdate(keywords_); }, *this));
}

}  // namespace zelk::app::widgets
