// The input dialog (one text, handed back as typed), the add dialog (a value, or a key and a
// value) and the settings row that edits a text through the input dialog.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/common/async/future.h"
#include "app/widgets/input/input_page_model.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/input/validators.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/modal/common_dialog.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::widgets {

struct InputDialogTexts {
  std::string cancel = {}, reset = {}, submit = {};
};

struct InputDialogRequest {
  // The field grows with its text up to this many lines (an obscured one keeps one).
  static constexpr int kMaxLines = 5;
  std::string title;
  std::string value;
  std::optional<std::string> suffixText, labelText, resetValue, hintText;
  std::function<Validation(const std::string&)> validator;
  bool obscureText = false;
  std::optional<int> maxLength;
  InputDialogTexts texts;
};

// The submitted text, the reset value, or none (cancelled or dismissed). Cancel stands where
// Reset would when there is no reset value or the value already is it.
ui::Future<std::optional<std::string>> ShowInputDialog(ModalHost& host, InputDialogRequest request);
CommonDialog* BuildInputDialog(const InputDialogRequest& request,
                               std::function<void(std::optional<std::string>)> close);

struct Field {
  std::string label;
  std::string value;
  std::function<Validation(const std::string&)> validator;
};

struct AddDialogRequest {
  // Each field grows with its text up to this many lines.
  static constexpr int kMaxLines = 3;
  std::string title;
  std::optional<Field> keyField;
  Field valueField;
  std::optional<int> keyMaxLength, valueMaxLength;
  std::optional<std::string> valueSupportingText;
  std::string confirm;
  std::string keyWord, valueWord;  // the words of the empty checks: "Key", "Value"
  ValidatorTexts validatorTexts;
};

// The value without a key field, the entry with one; none when dismissed.
ui::Future<std::optional<Entry>> ShowAddDialog(ModalHost& host, AddDialogRequest request);
CommonDialog* BuildAddDialog(const AddDialogRequest& request, std::function<void(std::optional<Entry>)> close);

// ListItem.input: shows the value; a tap opens the input dialog and hands its answer (none when
// dismissed) to onChanged.
class InputRow : public ListItem {
 public:
  InputRow(ListTileOptions tile, InputDialogRequest request, std::function<void(std::optional<std::string>)> onChanged);
  void setValue(const std::string& value);

 private:
  InputDialogRequest request_;
  std::function<void(std::optional<std::string>)> on_changed_;
  ui::Future<std::optional<std::string>> answer_;
  ui::Registration pending_;
};

}  // namespace zelk::app::widgets
