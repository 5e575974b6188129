// ListInputPage: edits a list of texts on a working copy. The rows in order, grouped as one
// section; a tap edits a row, or selects it while some row is selected; the app bar offers
// Delete and Select all while rows are selected, else Reset (after a confirmation, when the list
// differs from the one the page opened with) and Add. The back action clears a selection first
// and otherwise leaves the page with the working list, changed or not.
#pragma once

#include <gtkmm/box.h>

#include <string>
#include <vector>

#include "app/l10n/l10n.h"
#include "app/widgets/empty/null_status.h"
#include "app/widgets/input/input_page_model.h"
#include "app/widgets/input/validators.h"
#include "app/widgets/navigation/navigator.h"
#include "app/widgets/scaffold/common_scaffold.h"

namespace zelk::app::widgets {

// The page's texts, from the message catalogue.
struct InputPageTexts {
  std::string add, edit, remove, reset, selectAll, noData, value, multipleValuesTip;
  std::string resetTitle, resetMessage, cancel, confirm;
  ValidatorTexts validators;
  ScaffoldTexts scaffold;
};

// The same from a catalogue, which the validators go on reading (the application's catalogue
// lives as long as the application).
InputPageTexts InputPageTextsOf(const AppLocalizations& l);

class ListInputPage : public CommonPopScope {
 public:
  static constexpr int kMaxLength = 1000;
  ListInputPage(const std::string& title, std::vector<std::string> items, InputPageTexts texts, int maxLength = kMaxLength);

  const InputPageModel<std::string>& model() const { return model_; }
  // The rows shown, in order.
  const std::vector<Gtk::Widget*>& rows() const { return rows_; }
  Gtk::Box& actions() { return *actions_; }

  void openAddOrEdit(std::optional<std::string> item);

 private:
  ui::Future<bool> Back();
  void Rebuild();
  void Reset();

  InputPageModel<std::string> model_;
  InputPageTexts texts_;
  int max_length_;
  CommonScaffold* scaffold_ = nullptr;
  NullStatusSwitcher* switcher_ = nullptr;
  Gtk::Box* list_ = nullptr;
  Gtk::Box* actions_ = nullptr;
  std::vector<Gtk::Widget*> rows_;
  ui::Registration pending_;
};

}  // namespace zelk::app::widgets
