// The input pages: ListInputPage edits a list of texts, MapInputPage an ordered map of texts to
// texts (shown read-only when asked), both on a working copy. The rows in order, grouped as one
// section; a long press and a drag move a row to another place; a tap edits a row, or selects
// it while some row is selected; the app bar offers Delete and Select all while rows are
// selected, else Reset (after a confirmation, when the list differs from the one the page opened
// with) and Add. The back action clears a selection first and otherwise leaves the page with the
// working list (the entries in order for the map page), changed or not.
#pragma once

#include <gtkmm/box.h>

#include <string>
#include <vector>

#include "app/l10n/l10n.h"
#include "app/widgets/empty/null_status.h"
#include "app/widgets/input/input_page_model.h"
#include "app/widgets/input/validators.h"
#include "app/widgets/list/item_position.h"
#include "app/widgets/navigation/navigator.h"
#include "app/widgets/reorder/reorderable_list.h"
#include "app/widgets/scaffold/common_scaffold.h"

namespace zelk::app::widgets {

// The page's texts, from the message catalogue.
struct InputPageTexts {
  std::string add, edit, remove, reset, selectAll, noData, key, value, multipleValuesTip;
  std::string resetTitle, resetMessage, cancel, confirm;
  ValidatorTexts validators;
  ScaffoldTexts scaffold;
};

// The same from a catalogue, which the validators go on reading (the application's catalogue
// lives as long as the application).
InputPageTexts InputPageTextsOf(const AppLocalizations& l);

template <class Item>
class InputPage : public CommonPopScope {
 public:
  const InputPageModel<Item>& model() const { return model_; }
  // The rows shown, in order.
  const std::vector<Gtk::Widget*>& rows() const { return rows_; }
  Gtk::Box& actions() { return *actions_; }

  void openAddOrEdit(std::optional<Item> item);

 protected:
  InputPage(const std::string& title, InputPageModel<Item> model, InputPageTexts texts);
  void Rebuild();
  InputPageTexts texts_;

 private:
  ui::Future<bool> Back();
  void Reset();
  // A row or an app bar action as shown: built again only when what it shows changes, so that
  // a press held on it (a row's check box, its tap, Add) lands through a render.
  struct ShownRow {
    Item item;
    bool selected = false;
    ItemPosition position = ItemPosition::middle;
    Gtk::Widget* card = nullptr;
    bool Same(const ShownRow& o) const { return item == o.item && selected == o.selected && position == o.position; }
  };
  enum class Action { remove, reset, selectAll, add };
  struct ShownAction {
    Action kind;
    Gtk::Widget* card = nullptr;
    bool Same(const ShownAction& o) const { return kind == o.kind; }
  };
  Gtk::Widget* RowOf(const ShownRow& shown);
  Gtk::Widget* ActionButton(Action kind);

  InputPageModel<Item> model_;
  CommonScaffold* scaffold_ = nullptr;
  NullStatusSwitcher* switcher_ = nullptr;
  ReorderableList* list_ = nullptr;
  Gtk::Box* actions_ = nullptr;
  std::vector<Gtk::Widget*> rows_;
  std::vector<ShownRow> shown_rows_;
  std::vector<ShownAction> shown_actions_;
  ui::Registration pending_;

 public:
  // The add and edit dialogs' limits.
  int maxLength = 1000;                             // a value of the list page
  std::optional<int> keyMaxLength, valueMaxLength;  // the map page's
};

class ListInputPage : public InputPage<std::string> {
 public:
  static constexpr int kMaxLength = 1000;
  ListInputPage(const std::string& title, std::vector<std::string> items, InputPageTexts texts,
                int maxLength = kMaxLength);
};

class MapInputPage : public InputPage<Entry> {
 public:
  MapInputPage(const std::string& title, std::vector<Entry> entries, InputPageTexts texts, bool readOnly = false,
               std::optional<int> keyMaxLength = std::nullopt, std::optional<int> valueMaxLength = std::nullopt);
};

}  // namespace zelk::app::widgets
