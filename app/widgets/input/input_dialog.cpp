#include "app/widgets/input/input_dialog.h"

#include <gtkmm/button.h>

#include "app/widgets/context/context.h"

namespace zelk::app::widgets {

CommonDialog* BuildInputDialog(const InputDialogSpec& spec, std::function<void(std::optional<std::string>)> close) {
  auto* field = Gtk::make_managed<TextField>(TextFieldOptions{spec.labelText.value_or(spec.title), spec.value, spec.hintText,
                                                              spec.suffixText, std::nullopt, spec.obscureText, spec.maxLength,
                                                              spec.validator});
  auto submit = [field, close] {
    if (field->validate()) close(field->text());
  };
  field->entry().signal_activate().connect(submit);
  std::vector<Gtk::Widget*> actions;
  if (!spec.resetValue || spec.value == *spec.resetValue) {
    auto* cancel = Gtk::make_managed<Gtk::Button>(spec.texts.cancel);
    cancel->signal_clicked().connect([close] { close(std::nullopt); });
    actions.push_back(cancel);
  } else {
    auto* reset = Gtk::make_managed<Gtk::Button>(spec.texts.reset);
    reset->signal_clicked().connect([close, value = *spec.resetValue] { close(value); });
    actions.push_back(reset);
  }
  auto* ok = Gtk::make_managed<Gtk::Button>(spec.texts.submit);
  ok->signal_clicked().connect(submit);
  actions.push_back(ok);
  return Gtk::make_managed<CommonDialog>(spec.title, *field, actions);
}

ui::Future<std::optional<std::string>> ShowInputDialog(ModalHost& host, InputDialogSpec spec) {
  return ShowModal<std::string>(host, LayerOptions{}, [spec = std::move(spec)](std::function<void(std::optional<std::string>)> close) {
    return static_cast<Gtk::Widget*>(BuildInputDialog(spec, std::move(close)));
  });
}

CommonDialog* BuildAddDialog(const AddDialogSpec& spec, std::function<void(std::optional<Entry>)> close) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  TextField* key = nullptr;
  const ValidatorTexts texts = spec.validatorTexts;
  if (spec.keyField) {
    key = Gtk::make_managed<TextField>(TextFieldOptions{
        spec.keyField->label, spec.keyField->value, std::nullopt, std::nullopt, std::nullopt, false, spec.keyMaxLength,
        [own = spec.keyField->validator, word = spec.keyWord, texts](const std::string& t) { return FieldValidation(t, own, word, texts); }});
    column->append(*key);
  }
  auto* value = Gtk::make_managed<TextField>(TextFieldOptions{
      spec.valueField.label, spec.valueField.value, std::nullopt, std::nullopt, spec.valueSupportingText, false, spec.valueMaxLength,
      [own = spec.valueField.validator, word = spec.valueWord, texts](const std::string& t) { return FieldValidation(t, own, word, texts); }});
  column->append(*value);
  auto submit = [key, value, close] {
    const bool keyValid = !key || key->validate();
    const bool valueValid = value->validate();
    if (!keyValid || !valueValid) return;
    close(Entry{key ? key->text() : "", value->text()});
  };
  if (key) key->entry().signal_activate().connect([value] { value->entry().grab_focus(); });
  value->entry().signal_activate().connect(submit);
  auto* confirm = Gtk::make_managed<Gtk::Button>(spec.confirm);
  confirm->signal_clicked().connect(submit);
  return Gtk::make_managed<CommonDialog>(spec.title, *column, std::vector<Gtk::Widget*>{confirm});
}

ui::Future<std::optional<Entry>> ShowAddDialog(ModalHost& host, AddDialogSpec spec) {
  return ShowModal<Entry>(host, LayerOptions{}, [spec = std::move(spec)](std::function<void(std::optional<Entry>)> close) {
    return static_cast<Gtk::Widget*>(BuildAddDialog(spec, std::move(close)));
  });
}

InputRow::InputRow(ListTileOptions tile, InputDialogSpec spec, std::function<void(std::optional<std::string>)> onChanged)
    : ListItem(
          [&] {
            tile.subtitle = spec.value;
            return tile;
          }(),
          Insets{16, 0, 16, 0}),
      spec_(std::move(spec)),
      on_changed_(std::move(onChanged)) {
  signal_clicked().connect([this] {
    ModalHost* host = ModalHost::Of(*this);
    if (!host) return;
    answer_ = ShowInputDialog(*host, spec_);
    pending_ = answer_.OnComplete([this] {
      if (on_changed_) on_changed_(answer_.Value());
    });
  });
}

void InputRow::setValue(const std::string& value) {
  spec_.value = value;
  tile().setSubtitle(value);
  SetAccessibleName(*this, tile().title().get_text() + ", " + value);
}

}  // namespace zelk::app::widgets
