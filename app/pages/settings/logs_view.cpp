/*
 * Shows the application's log as a live, filterable list. A change of logsProvider goes through
 * Schedule, which gathers changes into one delayed Update; Update hands the log to `list_`, and
 * Show turns the filtered entries into rows of `store_rows_`, which the list view draws through
 * its factory. Search text and keywords change `list_` and call Show directly. Whether the view
 * follows the end is kept in `list_` and decides both what setLogs keeps and whether ScrollToEnd
 * runs; the scroll handler and ScrollToEnd share `scrolling_` and `last_scroll_` to tell the
 * user's scrolling from the page's own.
 */
#include "app/pages/settings/logs_view.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/adjustment.h>
#include <gtkmm/gesturelongpress.h>
#include <gtkmm/label.h>
#include <gtkmm/listitem.h>
#include <gtkmm/noselection.h>
#include <gtkmm/overlay.h>
#include <gtkmm/signallistitemfactory.h>

#include <fmt/format.h>

#include <algorithm>

#include "app/common/async/async.h"
#include "app/common/print/print.h"
#include "app/common/utils/sensitive.h"
#include "app/pages/settings/search_chips.h"
#include "app/providers/core_lists.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"

namespace zelk::app::settings_pages {

namespace {

using L = AppLocalizations;

// Scales channels from 0..1 to two hex digits each, cutting the fraction: 1, 0.5 and 0 give
// #FF7F00, since 127.5 becomes 127. A channel above 1 would need a third digit and break the
// markup colour.
std::string MarkupColour(const colour::Color& c) {
  return fmt::format("#{:02X}{:02X}{:02X}", static_cast<int>(c.r * 255), static_cast<int>(c.g * 255),
                     static_cast<int>(c.b * 255));
}

// The payload's colour by level: muted for debug, the text colour for info, tertiary for
// warnings, the error colour for errors, the outline colour for silent.
std::optional<colour::Color> LevelColour(LogLevel level) {
  const auto& s = widgets::Scheme();
  switch (level) {
    case LogLevel::debug:
      return s.onSurfaceVariant;
    case LogLevel::warning:
      return s.tertiary;
    case LogLevel::error:
      return s.error;
    case LogLevel::silent:
      return s.outline;
    default:
      // Without a colour the bind step writes no span, so the payload keeps the colour of its
      // label.
      return std::nullopt;
  }
}

// The parts of one row that binding fills in, stored as data on the row's column. The pointers do
// not own the widgets; `chip` is the click handler of the entry now bound.
struct LogRowWidgets {
  Gtk::Label* payload;
  Gtk::Button* level;
  Gtk::Label* time;
  sigc::connection chip;
};

// Ends in one of three ways: an error is both logged and shown as a notice, true is confirmed in a
// dialog, and false ends without a message. The container is held by reference across the waits,
// so it must outlive the task.
ui::Task<void> Export(ui::store::Container& s) {
  const auto& l = L::of();
  ui::Result<bool> saved = co_await s.notifier(logsProvider).exportLogs();
  if (!saved) {
    ui::commonPrint().log(l.exportLogs() + " ===> " + saved.error().Message(), ui::PrintLevel::error);
    globalState().showNotifier(saved.error().Message());
    co_return;
  }
  if (*saved) (void)co_await globalState().showMessage(l.exportSuccess(), l.tip(), /*cancelable=*/false);
}

}  // namespace

void LogPayloadLabel::measure_vfunc(Gtk::Orientation orientation, int for_size, int& minimum, int& natural,
                                    int& minimum_baseline, int& natural_baseline) const {
  // Only the question for a width with no height given is answered here; heights, which depend on
  // the wrapping, stay with the label.
  if (orientation != Gtk::Orientation::HORIZONTAL || for_size != -1) {
    Gtk::Label::measure_vfunc(orientation, for_size, minimum, natural, minimum_baseline, natural_baseline);
    return;
  }
  // As the label measures its natural width: its layout on one line.
  PangoLayout* layout = pango_layout_copy(gtk_label_get_layout(const_cast<GtkLabel*>(gobj())));
  // A width of -1 turns wrapping off. It is set on a copy, because the label goes on drawing with
  // its own layout.
  pango_layout_set_width(layout, -1);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  // With a minimum of 0 a long unbroken line cannot force the page wider; the scroller never
  // scrolls sideways and would otherwise pass that width on.
  minimum = 0;
  // Pango units are 1024 to the pixel and are rounded up, so that the text still fits on its line:
  // 10241 units ask for 11 pixels, not 10.
  natural = PANGO_PIXELS_CEIL(logical.width);
  minimum_baseline = natural_baseline = -1;
}

LogsView::LogsView(ui::store::Container& store)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), store_(store), store_rows_(Gio::ListStore<LogRowItem>::create()) {
  const auto& l = L::of();
  set_hexpand(true);
  set_vexpand(true);
  auto* title = Gtk::make_managed<Gtk::Label>(l.logs());
  title->add_css_class("title-large");
  title->set_xalign(0);
  title->set_margin_start(16);
  title->set_margin_top(12);
  append(*title);
  const SearchAndChips top = AppendSearchAndChips(*this, [this](std::string text) {
    list_.search(std::move(text));
    Show();
  });
  search_ = top.search;
  chips_ = top.chips;

  auto factory = Gtk::SignalListItemFactory::create();
  // Runs once for each list item, not for each entry: the view reuses these widgets as rows scroll
  // by, so anything that depends on the entry belongs in the bind handler.
  factory->signal_setup().connect([](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
    column->set_margin_start(16);
    column->set_margin_end(16);
    column->set_margin_top(8);
    column->set_margin_bottom(8);
    auto* payload = Gtk::make_managed<LogPayloadLabel>();
    payload->set_wrap(true);
    payload->set_wrap_mode(Pango::WrapMode::WORD_CHAR);
    payload->set_xalign(0);
    column->append(*payload);
    auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
    auto* level = Gtk::make_managed<Gtk::Button>();
    level->add_css_class("pill");
    level->add_css_class("flat");
    level->set_focus_on_click(false);
    line->append(*level);
    auto* time = Gtk::make_managed<Gtk::Label>();
    time->add_css_class("on-surface-variant");
    time->add_css_class("body-small");
    time->set_hexpand(true);
    time->set_xalign(1);
    line->append(*time);
    column->append(*line);
    item->set_child(*column);
    // The record belongs to the column, whose data destructor deletes it.
    auto* widgets = new LogRowWidgets{payload, level, time, {}};
    column->set_data("zelk-log-row", widgets, [](void* data) { delete static_cast<LogRowWidgets*>(data); });
  });
  factory->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
    auto row = std::dynamic_pointer_cast<LogRowItem>(item->get_item());
    auto* w =
        row && item->get_child() ? static_cast<LogRowWidgets*>(item->get_child()->get_data("zelk-log-row")) : nullptr;
    if (!w) return;
    const Log& log = row->log;
    // Masked again on the way to the screen, as every line the page shows.
    const std::string text = Glib::Markup::escape_text(ui::filterSensitiveDomains(log.payload));
    const auto colour = LevelColour(log.logLevel);
    // The text was masked first and escaped last, so that the masking sees the plain line and a
    // payload such as "a<b" reaches the markup as "a&lt;b".
    w->payload->set_markup(colour ? "<span foreground=\"" + MarkupColour(*colour) + "\">" + text + "</span>" : text);
    const std::string level(Name(log.logLevel));
    w->level->set_label(level);
    w->time->set_text(log.dateTime);
    // A reused row still carries the handler of its former entry; without this a click would add
    // that entry's level as well.
    w->chip.disconnect();
    w->chip = w->level->signal_clicked().connect([this, level] { addKeyword(level); });
  });
  auto model = Gtk::NoSelection::create(store_rows_);
  view_ = Gtk::make_managed<Gtk::ListView>(model, factory);
  view_->set_single_click_activate(true);
  view_->signal_activate().connect([this](guint position) { OpenDetails(position); });
  scroller_ = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller_->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller_->set_child(*view_);
  scroller_->set_vexpand(true);
  // While following, the end stays in view as the list grows: the list measures its rows as
  // they come into view, so its height changes after every scroll.
  scroller_->get_vadjustment()->signal_changed().connect([this] {
    if (list_.following()) ScrollToEnd();
  });
  // A scroll back towards the start by the user pauses the following; a value that the list
  // moved back to its (new, lower) end, as it measures its rows, does not.
  scroller_->get_vadjustment()->signal_value_changed().connect([this] {
    auto v = scroller_->get_vadjustment();
    const double value = v->get_value();
    // One pixel of slack absorbs rounding: with an upper of 1000 and a page of 400 the end is 600,
    // and 599 still counts as being there.
    const bool atEnd = value >= v->get_upper() - v->get_page_size() - 1;
    // From 600, a drag to 500 pauses. If the height shrinks to 900 instead, the value also falls
    // to 500, but that is the new end, so following goes on.
    if (!scrolling_ && list_.following() && value < last_scroll_ - 1 && !atEnd) SetFollowing(false);
    last_scroll_ = value;
  });
  auto* empty = Gtk::make_managed<Gtk::Label>(l.nullTip(l.logs()));
  empty->add_css_class("null-status-label");
  body_ = Gtk::make_managed<Gtk::Stack>();
  body_->add(*scroller_, "list");
  body_->add(*empty, "empty");
  body_->set_vexpand(true);

  auto* overlay = Gtk::make_managed<Gtk::Overlay>();
  overlay->set_child(*body_);
  follow_ = Gtk::make_managed<Gtk::Button>();
  follow_->add_css_class("suggested-action");
  follow_->add_css_class("circular");
  follow_->set_halign(Gtk::Align::END);
  follow_->set_valign(Gtk::Align::END);
  follow_->set_margin_end(16);
  follow_->set_margin_bottom(16);
  follow_->set_size_request(56, 56);
  follow_->signal_clicked().connect([this] { SetFollowing(!list_.following()); });
  auto press = Gtk::GestureLongPress::create();
  press->signal_pressed().connect([this, press](double, double) {
    press->set_state(Gtk::EventSequenceState::CLAIMED);  // no click after the long press
    ui::Spawn(Export(store_));
  });
  follow_->add_controller(press);
  overlay->add_overlay(*follow_);
  append(*overlay);

  // Comes after the widgets are built, because it reaches Show, which uses the stack, the scroller
  // and the button. The listener is added last for the same reason.
  SetFollowing(true);
  Update();
  log_sub_ = store.listen(logsProvider, [this](auto*, const auto&) { Schedule(); });
}

// The timeout holds `this`, so one still due must not fire after the page is gone.
LogsView::~LogsView() { pending_.disconnect(); }

void LogsView::addKeyword(const std::string& keyword) {
  std::vector<std::string> keywords = list_.keywords();
  // A level already chosen is ignored, so tapping it on several rows leaves one chip. Keywords
  // narrow together: an entry has one level, so choosing both warning and error empties the list.
  if (std::ranges::find(keywords, keyword) != keywords.end()) return;
  keywords.push_back(keyword);
  list_.setKeywords(keywords);
  // The chip removes its keyword again.
  auto* chip = Gtk::make_managed<Gtk::Button>(keyword + "  ✕");
  chip->add_css_class("pill");
  chip->signal_clicked().connect([this, chip, keyword] {
    // Read at the click, not captured with the chip, since other keywords may have come or gone in
    // between.
    std::vector<std::string> now = list_.keywords();
    std::erase(now, keyword);
    list_.setKeywords(now);
    chips_->remove(*chip);
    chips_->set_visible(!now.empty());
    Show();
  });
  chips_->append(*chip);
  chips_->set_visible(true);
  Show();
}

// `position` counts the filtered rows, which is what `store_rows_` holds, and not the entries of
// the whole log.
void LogsView::OpenDetails(guint position) {
  auto row = store_rows_->get_item(position);
  if (!row) return;
  const auto& l = L::of();
  const Log& log = row->log;
  std::string upper(Name(log.logLevel));
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The lambda captures nothing and takes its strings by value: the coroutine keeps its parameters
  // until the dialog closes, while captures would end with this temporary lambda.
  ui::Spawn([](std::string message, std::string title) -> ui::Task<void> {
    (void)co_await globalState().showMessage(std::move(message), std::move(title), /*cancelable=*/false);
  }(upper + "  " + log.dateTime + "\n\n" + ui::filterSensitiveDomains(log.payload), l.details(l.log())));
}

void LogsView::Schedule() {
  // The timer is not restarted, so a steady stream of lines cannot put the update off: fifty lines
  // within one interval cost one Update, at most kUpdateEveryMs after the first.
  if (pending_.connected()) return;  // the update already due takes this line too
  pending_ = Glib::signal_timeout().connect(
      [this] {
        Update();
        // Returning false ends the timeout, which lets the next line schedule again.
        return false;
      },
      kUpdateEveryMs);
}

void LogsView::Update() {
  // Done while paused too: `list_` then keeps the lines the log has dropped, which it could not
  // recover later.
  list_.setLogs(store_.read(logsProvider));
  Show();
}

void LogsView::Show() {
  // These point into the entries of `list_`, so they hold only until its next setLogs.
  std::vector<const Log*> logs;
  std::vector<size_t> numbers;
  list_.filtered(logs, numbers);
  // While the same lines stay, only what left the head and what came at the end changes: the
  // rows on screen keep their widgets, and a 5,000-line log costs the new lines only.
  const auto head =
      std::lower_bound(model_numbers_.begin(), model_numbers_.end(), numbers.empty() ? 0 : numbers.front());
  // With rows 10 to 14 shown and 12 to 16 wanted, two rows are dropped and three kept; 12 and 14
  // match at both ends, so only 15 and 16 are created.
  const size_t dropped = static_cast<size_t>(head - model_numbers_.begin());
  const size_t kept = model_numbers_.size() - dropped;
  // The order of the tests guards the indexing: front() needs a filled list, and the two
  // subscripts need at least one kept row and no more of them than there are numbers.
  const bool same = !numbers.empty() && kept > 0 && kept <= numbers.size() &&
                    model_numbers_[dropped] == numbers.front() && model_numbers_.back() == numbers[kept - 1];
  std::vector<Glib::RefPtr<LogRowItem>> rows;
  const size_t from = same ? kept : 0;
  rows.reserve(logs.size() - from);
  for (size_t i = from; i < logs.size(); ++i) rows.push_back(LogRowItem::create(*logs[i]));
  if (same) {
    if (dropped > 0) store_rows_->splice(0, static_cast<guint>(dropped), {});
    // The count is read after the head was cut, so it is the current end: five rows less two puts
    // the new ones at 3.
    if (!rows.empty()) store_rows_->splice(store_rows_->get_n_items(), 0, rows);
  } else {
    store_rows_->splice(0, store_rows_->get_n_items(), rows);
  }
  // Must match `store_rows_` row for row, as the next call works out its splices from these
  // numbers.
  model_numbers_ = std::move(numbers);
  body_->set_visible_child(logs.empty() ? "empty" : "list");
  if (list_.following()) ScrollToEnd();
}

// Resuming reads the current log, which discards the older lines kept during the pause, and must
// precede Show, which asks `list_` whether to scroll. Pausing leaves the rows as they are.
void LogsView::SetFollowing(bool following) {
  const auto& l = L::of();
  if (following)
    list_.resume(store_.read(logsProvider));
  else
    list_.pause();
  // Following: the mark that stops it; paused: the mark that goes back to the end.
  follow_->set_icon_name(following ? "process-stop-symbolic" : "go-bottom-symbolic");
  widgets::SetAccessibleName(*follow_, following ? l.stop() : l.start());
  if (following) Show();
}

void LogsView::ScrollToEnd() {
  auto v = scroller_->get_vadjustment();
  // set_value runs the value handler before it returns; the flag keeps that handler from taking
  // this jump for the user's scroll.
  scrolling_ = true;
  v->set_value(v->get_upper() - v->get_page_size());
  // Read back because the adjustment clamps what it is given, and the next scroll is compared with
  // the value really reached.
  last_scroll_ = v->get_value();
  scrolling_ = false;
}

}  // namespace zelk::app::settings_pages
