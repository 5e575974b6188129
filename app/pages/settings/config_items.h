// The generic settings rows: a toggle, an options row, a text row and a list row, each showing
// one value selected from the state store and handing a value the user chose to its writer.
// A row keeps no value of its own: it reads its selection when built and follows it while it
// is shown, redrawing only when the selected value itself changes. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/widget.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/l10n/l10n.h"
#include "app/models/patch_config.h"
#include "app/store/store.h"
#include "app/widgets/colour/colour.h"
#include "app/widgets/input/input_dialog.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::settings_pages {

using Store = ui::store::Container;
using TextOf = std::function<std::string(const AppLocalizations&)>;

// Where a row's value comes from: a read of the store and a listener on the holders it reads.
template <class T>
struct Selection {
  std::function<T(Store&)> read;
  std::function<ui::store::Subscription(Store&, std::function<void()>)> listen;
};

// One part of one holder's state.
template <class P, class F>
auto Select(const P& provider, F pick) {
  using T = std::decay_t<std::invoke_result_t<F, const typename P::State&>>;
  return Selection<T>{[&provider, pick](Store& s) { return pick(s.read(provider)); },
                      [&provider](Store& s, std::function<void()> changed) {
                        return s.listen(provider, [changed](auto*, const auto&) { changed(); });
                      }};
}

// Calls `changed` with the new value whenever the selected value differs from the last one
// seen; the subscription ends with the widget.
template <class T>
void FollowSelection(Gtk::Widget& row, Store& store, const Selection<T>& selection,
                     std::function<void(const T&)> changed) {
  auto last = std::make_shared<T>(selection.read(store));
  auto* subscription =
      new ui::store::Subscription(selection.listen(store, [&store, read = selection.read, last, changed] {
        T next = read(store);
        if (next == *last) return;
        *last = next;
        changed(next);
      }));
  row.signal_destroy().connect([subscription] { delete subscription; });
}

struct ItemBase {
  TextOf title;
  TextOf subtitle;   // unset: none
  std::string icon;  // an icon name of the theme; empty: none
};

struct ConfigToggleItem : ItemBase {
  Selection<bool> selector;
  std::function<void(Store&, bool)> onChanged;
  Gtk::Widget* build(Store& store) const;
};

struct ConfigTextItem : ItemBase {
  Selection<std::string> selector;
  std::function<void(Store&, std::string)> onChanged;
  int maxLength = 0;
  std::function<std::optional<std::string>(const std::string&)> normalizer;
  Gtk::Widget* build(Store& store) const;
  // The entry as stored: the normaliser's text when it gives one, else the entry unchanged.
  std::optional<std::string> normalize(const std::optional<std::string>& text) const;
};

struct ConfigListInputItem : ItemBase {
  Selection<std::vector<std::string>> selector;
  std::function<void(Store&, std::vector<std::string>)> onChanged;
  int maxLength = 1000;
  double sheetWidth = 400;
  Gtk::Widget* build(Store& store) const;
};

// The options row's type-independent part: shows a label and, on a tap, the options dialog
// of labels; the chosen index goes to `chosen`.
Gtk::Widget* BuildOptionsRow(const ItemBase& item, std::function<std::string()> currentLabel,
                             std::function<std::vector<std::string>()> labels,
                             std::function<std::optional<size_t>()> currentIndex, std::function<void(size_t)> chosen,
                             std::function<void(Gtk::Widget&, std::function<void()>)> follow);

template <class T>
struct ConfigOptionsItem : ItemBase {
  Selection<T> selector;
  std::function<void(Store&, T)> onChanged;
  std::vector<T> options;
  std::function<std::string(const T&)> textBuilder;
  Gtk::Widget* build(Store& store) const {
    auto self = std::make_shared<ConfigOptionsItem<T>>(*this);
    return BuildOptionsRow(
        *this, [self, &store] { return self->textBuilder(self->selector.read(store)); },
        [self] {
          std::vector<std::string> labels;
          for (const T& o : self->options) labels.push_back(self->textBuilder(o));
          return labels;
        },
        [self, &store]() -> std::optional<size_t> {
          const T value = self->selector.read(store);
          for (size_t i = 0; i < self->options.size(); ++i)
            if (self->options[i] == value) return i;
          return std::nullopt;
        },
        [self, &store](size_t i) { self->onChanged(store, self->options.at(i)); },
        [self, &store](Gtk::Widget& row, std::function<void()> redraw) {
          FollowSelection<T>(row, store, self->selector, [redraw](const T&) { redraw(); });
        });
  }
};

// A page body: the column scrolled, over a navigator so that the pages its rows open stay
// where the page is.
Gtk::Widget* ScrolledList(Gtk::Widget& column);

// A row that opens a page in a side sheet of the given width (a pushed page in the mobile
// view); `page` frames the page for that presentation.
Gtk::Widget* OpenRow(std::string title, std::optional<std::string> subtitle, const char* icon, double width,
                     std::function<Gtk::Widget*(widgets::SheetType)> page, bool blur = true);

// Opens the input dialog on the row's host and hands a submitted text on.
void AskText(Gtk::Widget& row, widgets::InputDialogRequest request, std::function<void(std::string)> submitted);
// The dialog of a number of seconds: the suffix "Seconds", the reset value "30", the empty and
// number checks for `label`, then `range` on the number.
widgets::InputDialogRequest SecondsRequest(std::string title, int64_t value, std::string label,
                                           std::function<std::optional<std::string>(int64_t)> range = {});
// The whole text as a decimal integer, else none.
std::optional<int64_t> ParseInteger(const std::string& text);

// A box on a filled card with corners of 16; unlike a card button it leaves the presses to its
// children (a switch row, a chip with a gesture).
class FilledBox : public Gtk::Box {
 public:
  FilledBox(Gtk::Orientation orientation, int spacing, colour::Color fill)
      : Gtk::Box(orientation, spacing), fill_(fill) {}

 protected:
  void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

 private:
  colour::Color fill_;
};

// The icon of a row's start.
Gtk::Widget* RowIcon(const std::string& name);

// A row's title, subtitle and leading icon.
widgets::ListTileOptions Tile(std::string title, std::optional<std::string> subtitle, const char* icon);

// A plain row that follows its holder: `subtitle` is read again on every change.
template <class P>
widgets::ListItem* FollowingRow(Store& s, const P& provider, std::string title,
                                std::function<std::string(Store&)> subtitle, const char* icon) {
  auto* row = widgets::ListItem::plain(Tile(std::move(title), subtitle(s), icon));
  FollowSelection<std::string>(*row, s, Select(provider, [&s, subtitle](const auto&) { return subtitle(s); }),
                               [row](const std::string& text) { row->tile().setSubtitle(text); });
  return row;
}

// Replaces the holder's state by a copy with the change made.
template <class P, class F>
void WriteState(Store& s, const P& provider, F change) {
  s.notifier(provider).setValue(CopyWith(s.read(provider), change));
}

// The row kinds over one field of one holder: `pick` reads the field, `put` sets it in a copy.
template <class P, class Pick, class Put>
ConfigToggleItem Toggle(const P& provider, TextOf title, TextOf subtitle, std::string icon, Pick pick, Put put) {
  ConfigToggleItem item;
  item.title = std::move(title);
  item.subtitle = std::move(subtitle);
  item.icon = std::move(icon);
  item.selector = Select(provider, pick);
  item.onChanged = [&provider, put](Store& s, bool value) {
    WriteState(s, provider, [&](auto& state) { put(state, value); });
  };
  return item;
}
template <class P, class Pick, class Put>
ConfigTextItem Text(const P& provider, TextOf title, std::string icon, int maxLength, Pick pick, Put put) {
  ConfigTextItem item;
  item.title = std::move(title);
  item.icon = std::move(icon);
  item.maxLength = maxLength;
  item.selector = Select(provider, pick);
  item.onChanged = [&provider, put](Store& s, std::string value) {
    WriteState(s, provider, [&](auto& state) { put(state, value); });
  };
  return item;
}
template <class P, class Pick, class Put>
ConfigListInputItem List(const P& provider, TextOf title, TextOf subtitle, std::string icon, int maxLength, Pick pick,
                         Put put) {
  ConfigListInputItem item;
  item.title = std::move(title);
  item.subtitle = std::move(subtitle);
  item.icon = std::move(icon);
  item.maxLength = maxLength;
  item.selector = Select(provider, pick);
  item.onChanged = [&provider, put](Store& s, std::vector<std::string> value) {
    WriteState(s, provider, [&](auto& state) { put(state, value); });
  };
  return item;
}
template <class T, class P, class Pick, class Put>
ConfigOptionsItem<T> Options(const P& provider, TextOf title, std::string icon, std::vector<T> options,
                             std::function<std::string(const T&)> label, Pick pick, Put put) {
  ConfigOptionsItem<T> item;
  item.title = std::move(title);
  item.icon = std::move(icon);
  item.options = std::move(options);
  item.textBuilder = std::move(label);
  item.selector = Select(provider, pick);
  item.onChanged = [&provider, put](Store& s, T value) {
    WriteState(s, provider, [&](auto& state) { put(state, value); });
  };
  return item;
}

// A catalogue text by its member; a fixed text (a product name) by Fixed.
inline TextOf Msg(std::string (AppLocalizations::*member)() const) {
  return [member](const AppLocalizations& l) { return (l.*member)(); };
}
inline TextOf Fixed(std::string text) {
  return [text](const AppLocalizations&) { return text; };
}

// A row that opens the map page of the entries `read` gives; the returned map goes to `write`
// (never while `readOnly`).
Gtk::Widget* MapRow(Store& s, std::string title, std::optional<std::string> subtitle, const std::string& icon,
                    std::function<StringMap(Store&)> read, std::function<void(Store&, StringMap)> write,
                    std::function<bool(Store&)> readOnly = {});

// Shows `row` only while `visible` holds of the selection.
template <class T>
Gtk::Widget* ShownWhile(Store& s, Gtk::Widget* row, const Selection<T>& selection,
                        std::function<bool(const T&)> visible) {
  row->set_visible(visible(selection.read(s)));
  FollowSelection<T>(*row, s, selection, [row, visible](const T& v) { row->set_visible(visible(v)); });
  return row;
}

}  // namespace zelk::app::settings_pages
