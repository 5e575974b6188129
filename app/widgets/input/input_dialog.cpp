/*
 * Builds the two text dialogs and the settings row that opens one of them. The Build functions
 * assemble managed widgets and report through the close callback, while the Show functions put the
 * result on a modal host and turn that callback into a future. Submitting closes a dialog only
 * when its fields validate; otherwise it stays open with the messages shown.
 */
#include "app/widgets/input/input_dialog.h"

#include <gtkmm/button.h>

#include "app/widgets/context/context.h"

namespace zelk::app::widgets {

CommonDialog* BuildInputDialog(const InputDialogRequest& request,
                               std::function<void(std::optional<std::string>)> close) {
  // The options are filled by position, so their order must match the struct. Without a label of
  // its own the field carries the dialog's title.
  auto* field = Gtk::make_managed<TextField>(TextFieldOptions{
      request.labelText.value_or(request.title), request.value, request.hintText, request.suffixText, std::nullopt,
      request.obscureText, request.maxLength, request.validator, InputDialogRequest::kMaxLines});
  // Validates again on submit because a field checks itself only when its text changes: an invalid
  // opening value has shown no message so far.
  auto submit = [field, close] {
    if (field->validate()) close(field->text());
  };
  field->signal_activate().connect(submit);
  std::vector<Gtk::Widget*> actions;
  // The comparison uses the value the dialog opened with, not the typed text, so the button does
  // not change while editing. With a reset value of "a", opening on "a" gives Cancel and opening
  // on "b" gives Reset.
  if (!request.resetValue || request.value == *request.resetValue) {
    auto* cancel = Gtk::make_managed<Gtk::Button>(request.texts.cancel);
    cancel->signal_clicked().connect([close] { close(std::nullopt); });
    actions.push_back(cancel);
  } else {
    auto* reset = Gtk::make_managed<Gtk::Button>(request.texts.reset);
    // Closes at once with the reset value, past the validator and whatever was typed. The value is
    // copied because the request is only borrowed for this call.
    reset->signal_clicked().connect([close, value = *request.resetValue] { close(value); });
    actions.push_back(reset);
  }
  auto* ok = Gtk::make_managed<Gtk::Button>(request.texts.submit);
  ok->signal_clicked().connect(submit);
  actions.push_back(ok);
  return Gtk::make_managed<CommonDialog>(request.title, *field, actions);
}

ui::Future<std::optional<std::string>> ShowInputDialog(ModalHost& host, InputDialogRequest request) {
  return ShowModal<std::string>(host, LayerOptions{},
                                [request = std::move(request)](std::function<void(std::optional<std::string>)> close) {
                                  return static_cast<Gtk::Widget*>(BuildInputDialog(request, std::move(close)));
                                });
}

CommonDialog* BuildAddDialog(const AddDialogRequest& request, std::function<void(std::optional<Entry>)> close) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  TextField* key = nullptr;
  // Copied, like the validators and words below, since the field's validator runs long after the
  // borrowed request may be gone.
  const ValidatorTexts texts = request.validatorTexts;
  if (request.keyField) {
    key = Gtk::make_managed<TextField>(
        TextFieldOptions{request.keyField->label, request.keyField->value, std::nullopt, std::nullopt, std::nullopt,
                         false, request.keyMaxLength,
                         [own = request.keyField->validator, word = request.keyWord, texts](const std::string& t) {
                           return FieldValidation(t, own, word, texts);
                         },
                         AddDialogRequest::kMaxLines});
    column->append(*key);
  }
  auto* value = Gtk::make_managed<TextField>(
      TextFieldOptions{request.valueField.label, request.valueField.value, std::nullopt, std::nullopt,
                       request.valueSupportingText, false, request.valueMaxLength,
                       [own = request.valueField.validator, word = request.valueWord, texts](const std::string& t) {
                         return FieldValidation(t, own, word, texts);
                       },
                       AddDialogRequest::kMaxLines});
  column->append(*value);
  auto submit = [key, value, close] {
    // Both results are taken before either is tested, so two bad fields show their messages
    // together; a joined condition would stop at the key. A missing key field counts as valid and
    // yields an empty key.
    const bool keyValid = !key || key->validate();
    const bool valueValid = value->validate();
    if (!keyValid || !valueValid) return;
    close(Entry{key ? key->text() : "", value->text()});
  };
  // Enter in the key field moves on to the value; only Enter there submits.
  if (key) key->signal_activate().connect([value] { value->input().grab_focus(); });
  value->signal_activate().connect(submit);
  auto* confirm = Gtk::make_managed<Gtk::Button>(request.confirm);
  confirm->signal_clicked().connect(submit);
  return Gtk::make_managed<CommonDialog>(request.title, *column, std::vector<Gtk::Widget*>{confirm});
}

ui::Future<std::optional<Entry>> ShowAddDialog(ModalHost& host, AddDialogRequest request) {
  return ShowModal<Entry>(host, LayerOptions{},
                          [request = std::move(request)](std::function<void(std::optional<Entry>)> close) {
                            return static_cast<Gtk::Widget*>(BuildAddDialog(request, std::move(close)));
                          });
}

InputRow::InputRow(ListTileOptions tile, InputDialogRequest request,
                   std::function<void(std::optional<std::string>)> onChanged)
    : ListItem(
          [&] {
            // The base is initialised before the members, so the request still holds its value
            // here and is moved from only afterwards.
            tile.subtitle = request.value;
            return tile;
          }(),
          Insets{16, 0, 16, 0}),
      request_(std::move(request)),
      on_changed_(std::move(onChanged)) {
  signal_clicked().connect([this] {
    // Looked up on each click, as the row has no place in a window while it is being constructed.
    // Without a host the click does nothing.
    ModalHost* host = ModalHost::Of(*this);
    if (!host) return;
    answer_ = ShowInputDialog(*host, request_);
    // The future is a member because the callback reads the answer from it after this handler has
    // returned.
    pending_ = answer_.OnComplete([this] {
      // The row does not adopt the answer itself: its text changes only through setValue. A
      // dismissal is passed on as none.
      if (on_changed_) on_changed_(answer_.Value());
    });
  });
}

void InputRow::setValue(const std::string& value) {
  // The next dialog opens with this value and chooses between Reset and Cancel by it, so it must
  // change together with the subtitle.
  request_.value = value;
  tile().setSubtitle(value);
  SetAccessibleName(*this, tile().title().get_text() + ", " + value);
}

}  // namespace zelk::app::widgets
