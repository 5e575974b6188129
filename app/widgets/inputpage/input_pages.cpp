/*
 * Connects a list or map model to the widgets of two pages that share one template. User actions
 * change model_ and then call Rebuild, which derives the app bar buttons, the rows and the empty
 * state from the model again. Adding, editing and resetting go through a modal whose answer
 * arrives later in a callback, and the model changes there. The two item types differ in a few
 * small overloads and in their own openAddOrEdit.
 */
#include "app/widgets/inputpage/input_pages.h"

#include <glibmm/main.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "app/widgets/boxorder/box_order.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/input/input_dialog.h"
#include "app/widgets/list/item_position.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/common_dialog.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::widgets {

InputPageTexts InputPageTextsOf(const AppLocalizations& l) {
  InputPageTexts t;
  t.add = l.add();
  t.edit = l.edit();
  t.remove = l.delete_();
  t.reset = l.reset();
  t.selectAll = l.selectAll();
  t.noData = l.noData();
  t.key = l.key();
  t.value = l.value();
  t.multipleValuesTip = l.multipleValuesTip();
  t.resetTitle = l.tip();
  t.resetMessage = l.resetPageChangesTip();
  t.cancel = l.cancel();
  t.confirm = l.confirm();
  t.validators = ValidatorTextsOf(l);
  // Given by position, so the order must match that of ScaffoldTexts.
  t.scaffold = {l.back(), l.clearSearch(), l.search(), l.remove()};
  return t;
}

namespace {

// These overloads let the shared template treat both item types alike: a list value is its own key
// and has no subtitle, while an entry shows its key with its value beneath.
std::string KeyOf(const std::string& item) { return item; }
std::string KeyOf(const Entry& entry) { return entry.first; }
std::optional<std::string> SubtitleOf(const std::string&) { return std::nullopt; }
std::optional<std::string> SubtitleOf(const Entry& entry) { return entry.second; }
// The std::any holds exactly the vector type passed in, so whoever receives the page's result must
// cast to that same type.
std::any ResultOf(const std::vector<std::string>& items) { return items; }
std::any ResultOf(const std::vector<Entry>& entries) { return entries; }

}  // namespace

ListInputPage::ListInputPage(const std::string& title, std::vector<std::string> items, InputPageTexts texts, int max)
    : InputPage(title, ListInputModel(std::move(items)), std::move(texts)) {
  // Setting the limit after the base constructor has run is early enough, because it is first read
  // when a dialog opens.
  maxLength = max;
}

MapInputPage::MapInputPage(const std::string& title, std::vector<Entry> entries, InputPageTexts texts, bool readOnly,
                           std::optional<int> keyMax, std::optional<int> valueMax)
    : InputPage(title, MapInputModel(std::move(entries), readOnly), std::move(texts)) {
  keyMaxLength = keyMax;
  valueMaxLength = valueMax;
}

// The base class is given an empty vertical box as its child, since the real content can't be
// built until the members exist. The body fills that box afterwards.
template <class Item>
InputPage<Item>::InputPage(const std::string& title, InputPageModel<Item> model, InputPageTexts texts)
    : CommonPopScope(*Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0), [this] { return Back(); }),
      texts_(std::move(texts)),
      model_(std::move(model)) {
  // A drag changes the model first, and the rows are then laid out from the model's order.
  list_ = Gtk::make_managed<ReorderableList>([this](size_t from, size_t to) {
    model_.reorder(from, to);
    Rebuild();
  });
  list_->set_margin_start(16);
  list_->set_margin_end(16);
  list_->set_margin_top(16);
  list_->set_margin_bottom(80);
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_child(*list_);
  auto* empty = Gtk::make_managed<NullStatus>(texts_.noData, NullStatusIllustration::data);
  switcher_ = Gtk::make_managed<NullStatusSwitcher>(*empty, *scroller, model_.items().empty());
  switcher_->set_vexpand(true);
  actions_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 0);
  actions_->set_margin_end(8);
  CommonScaffoldOptions o;
  o.title = title;
  o.actions = {actions_};
  o.texts = texts_.scaffold;
  o.onLeave = [this] {  // the back button does what the back action does
    if (Navigator* navigator = Navigator::Of(*this)) navigator->back();
  };
  scaffold_ = Gtk::make_managed<CommonScaffold>(*switcher_, o);
  // Relies on the box handed to the base class being this widget's first child; the cast doesn't
  // check it.
  static_cast<Gtk::Box*>(get_first_child())->append(*scaffold_);
  scaffold_->set_vexpand(true);
  // Comes last because Rebuild uses actions_, list_ and switcher_, which are null until the lines
  // above have set them.
  Rebuild();
}

// Answers false on both paths, so leaving never happens through the answer itself. With a
// selection, the model clears it and the page stays; without one, the page is popped separately,
// which is how the working list gets out as the result.
template <class Item>
ui::Future<bool> InputPage<Item>::Back() {
  if (model_.back()) {
    Rebuild();
    return ui::MakeReadyFuture(false);
  }
  if (Navigator* navigator = Navigator::Of(*this)) {
    // Copied now, so the idle callback needs nothing from the page.
    std::any result = ResultOf(model_.items());
    // After this turn: the route is popped by the navigator, not from inside its own question.
    Glib::signal_idle().connect_once([navigator, result] { navigator->pop(result); });
  }
  return ui::MakeReadyFuture(false);
}

// Must follow every change to model_, or the widgets keep showing the old state. New descriptions
// of the buttons and rows are compared with the ones shown before, and a widget is built where
// nothing matching can be kept.
template <class Item>
void InputPage<Item>::Rebuild() {
  const InputPageActions a = model_.actions();
  actions_->set_visible(!model_.readOnly());
  std::vector<ShownAction> actions;
  // At most one of Delete and Reset is shown, with Delete first in line; Select all or Add always
  // follows it.
  if (a.deleteButton) {
    actions.push_back({Action::remove});
  } else if (a.resetButton) {
    actions.push_back({Action::reset});
  }
  actions.push_back({a.selectAll ? Action::selectAll : Action::add});
  SetChildrenInOrder(*actions_, KeepUnchangedCards(shown_actions_, std::move(actions),
                                                   [this](ShownAction& shown) { shown.card = ActionButton(shown.kind); }));

  list_->setEnabled(!model_.readOnly());
  const auto& items = model_.items();
  // A row's position in the group is part of what is compared, so adding or deleting a row may
  // also rebuild a neighbour whose own text didn't change.
  std::vector<ShownRow> rows;
  for (size_t i = 0; i < items.size(); ++i)
    rows.push_back({items[i], model_.selection().count(KeyOf(items[i])) > 0, PositionOf(i, items.size())});
  rows_ = KeepUnchangedCards(shown_rows_, std::move(rows), [this](ShownRow& shown) { shown.card = RowOf(shown); });
  list_->setRows(rows_);
  switcher_->setEmpty(items.empty());
}

template <class Item>
Gtk::Widget* InputPage<Item>::RowOf(const ShownRow& shown) {
  // The callbacks below outlive this call, so they capture a copy of the item and not the
  // reference to the row's description.
  const Item item = shown.item;
  auto select = [this, item] {
    if (model_.readOnly()) return;
    model_.toggleSelected(item);
    Rebuild();
  };
  // Whether a tap selects or edits is asked at the tap: a row kept through the render that began
  // the selection mode selects as a row built then would.
  auto tap = [this, item, select] {
    // A read-only page still shows its rows, but tapping one does nothing.
    if (model_.readOnly()) return;
    if (model_.selectionMode()) {
      select();
    } else {
      openAddOrEdit(item);
    }
  };
  DecorationListItem* row =
      SelectedDecorationListItem(KeyOf(item), SubtitleOf(item), shown.selected, /*selectionMode=*/false, select, tap);
  AttachItemPosition(*row, shown.position);
  return row;
}

// The callbacks act on the model as it is when pressed, which matters because a button of an
// unchanged kind is kept through later rebuilds.
template <class Item>
Gtk::Widget* InputPage<Item>::ActionButton(Action kind) {
  switch (kind) {
    case Action::remove: {
      auto* del = CompactIconButton(
          "user-trash-symbolic", texts_.remove,
          [this] {
            model_.deleteSelected();
            Rebuild();
          },
          true);
      del->set_margin_end(2);
      return del;
    }
    case Action::reset: {
      auto* reset = CompactIconButton(
          "edit-undo-symbolic", texts_.reset, [this] { Reset(); }, true);
      reset->set_margin_end(2);
      return reset;
    }
    case Action::selectAll:
      return CompactFilledButton(texts_.selectAll, [this] {
        model_.selectAll();
        Rebuild();
      });
    // Add leaves the switch, so the return below both builds its button and gives the function a
    // result on every path.
    case Action::add:
      break;
  }
  return CompactFilledButton(
      texts_.add, [this] { openAddOrEdit(std::nullopt); }, true);
}

// The list page's dialog has just a value field. Without an item it adds, and the text may hold
// several values; with one it edits that single value.
template <>
void InputPage<std::string>::openAddOrEdit(std::optional<std::string> item) {
  ModalHost* host = ModalHost::Of(*this);
  if (!host) return;
  AddDialogRequest request;
  request.title = item ? texts_.edit : texts_.add;
  // The validators get their own copy of the list, so they check against the values as they were
  // when the dialog opened.
  const std::vector<std::string> items = model_.items();
  const std::string label = texts_.value;
  const ValidatorTexts vt = texts_.validators;
  const int max = maxLength;
  request.valueField.label = label;
  request.valueField.value = item.value_or("");
  if (item) {
    request.valueField.validator = [items, edited = *item, label, vt](const std::string& t) {
      return EditValidator(t, items, edited, label, vt);
    };
    // The limit goes on the field itself when editing, as the text is one value. When adding it
    // can't, because several values share the field: with a limit of 5, "abc, def" is 8 characters
    // long yet both values fit, so AddValidator measures each one.
    request.valueMaxLength = max;
  } else {
    request.valueField.validator = [items, max, label, vt](const std::string& t) {
      return AddValidator(t, items, max, label, vt);
    };
    request.valueSupportingText = texts_.multipleValuesTip;
  }
  request.confirm = texts_.confirm;
  request.valueWord = label;
  request.validatorTexts = vt;
  auto answer = ShowAddDialog(*host, request);
  // The answer is captured so that its value can be read once it completes. pending_ is shared
  // with Reset, so a later dialog overwrites the registration of an earlier one.
  pending_ = answer.OnComplete([this, answer, item] {
    const std::optional<Entry>& got = answer.Value();
    // No entry came back, so the model stays as it was.
    if (!got) return;
    if (item)
      model_.replace(*item, got->second);
    else
      model_.append(SplitValues(got->second));
    Rebuild();
  });
}

// The map page's dialog asks for a key and a value and yields one entry, so commas are not split
// here.
template <>
void InputPage<Entry>::openAddOrEdit(std::optional<Entry> entry) {
  ModalHost* host = ModalHost::Of(*this);
  if (!host) return;
  AddDialogRequest request;
  request.title = entry ? texts_.edit : texts_.add;
  const std::vector<Entry> entries = model_.items();
  const ValidatorTexts vt = texts_.validators;
  std::optional<std::string> edited;
  // The old key serves twice: it lets the unchanged key pass the uniqueness check, and it finds
  // the entry to replace even when the key was changed, as from "b" to "z".
  if (entry) edited = entry->first;
  request.keyField =
      Field{texts_.key, entry ? entry->first : "", [entries, edited, label = texts_.key, vt](const std::string& k) {
              return UniqueValidator(k, entries, edited, label, vt);
            }};
  // The value has no validator of its own, so two keys may hold the same value.
  request.valueField = Field{texts_.value, entry ? entry->second : "", {}};
  request.keyMaxLength = keyMaxLength;
  request.valueMaxLength = valueMaxLength;
  request.confirm = texts_.confirm;
  request.keyWord = texts_.key;
  request.valueWord = texts_.value;
  request.validatorTexts = vt;
  auto answer = ShowAddDialog(*host, request);
  pending_ = answer.OnComplete([this, answer, edited] {
    const std::optional<Entry>& got = answer.Value();
    if (!got) return;
    if (edited)
      model_.replace(*edited, *got);
    else
      model_.append({*got});
    Rebuild();
  });
}

// Asks before throwing away the changes, and touches the model after the answer has arrived.
template <class Item>
void InputPage<Item>::Reset() {
  ModalHost* host = ModalHost::Of(*this);
  if (!host) return;
  auto answer = ShowModal<bool>(*host, LayerOptions{}, [this](std::function<void(std::optional<bool>)> close) {
    auto* cancel = Gtk::make_managed<Gtk::Button>(texts_.cancel);
    cancel->signal_clicked().connect([close] { close(false); });
    auto* confirm = Gtk::make_managed<Gtk::Button>(texts_.confirm);
    confirm->signal_clicked().connect([close] { close(true); });
    auto* message = Gtk::make_managed<Gtk::Label>(texts_.resetMessage);
    message->set_wrap(true);
    message->set_xalign(0);
    message->add_css_class("label-large");
    return static_cast<Gtk::Widget*>(
        Gtk::make_managed<CommonDialog>(texts_.resetTitle, *message, std::vector<Gtk::Widget*>{cancel, confirm}));
  });
  pending_ = answer.OnComplete([this, answer] {
    // Comparing with an optional holding true rejects both false from Cancel and an answer with no
    // value, so the changes are kept in either case.
    if (answer.Value() != std::optional<bool>(true)) return;
    model_.reset();
    Rebuild();
  });
}

// The template's members are defined in this source file, so both item types are instantiated here
// for other files to link against. Another item type would need its own line, its own overloads
// and its own openAddOrEdit.
template class InputPage<std::string>;
template class InputPage<Entry>;

}  // namespace zelk::app::widgets
