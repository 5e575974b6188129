#include "app/pages/settings/rule_dialog.h"

#include <giomm/liststore.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dropdown.h>
#include <gtkmm/label.h>
#include <gtkmm/stringlist.h>
#include <gtkmm/togglebutton.h>

#include <memory>
#include <string>
#include <vector>

#include "app/common/async/async.h"
#include "app/l10n/l10n.h"
#include "app/rules/rule_values.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/list/options_dialog.h"
#include "app/widgets/modal/common_dialog.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

struct RuleDialogState {
  explicit RuleDialogState(std::optional<Rule> rule) : form(std::move(rule)) {}
  RuleForm form;
  std::vector<std::string> targets;  // the drop-down's values, by position
  Gtk::Button* keyword = nullptr;
  widgets::TextField* content = nullptr;
  Gtk::DropDown* target = nullptr;
  Gtk::Box* flags = nullptr;
  Gtk::Label* errors = nullptr;
  std::function<void(std::optional<Rule>)> close;

  void ShowKeyword() {
    keyword->set_label(Keyword(form.keyword()));
    flags->set_visible(form.showsFlags());
  }
  void Submit() {
    form.setContent(content->text());
    const guint picked = target->get_selected();
    form.selectTarget(picked < targets.size() ? targets[picked] : "");
    const std::vector<std::string> failed = form.validate();
    std::string text;
    for (const auto& message : failed) text += (text.empty() ? "" : "\n") + message;
    errors->set_text(text);
    errors->set_visible(!failed.empty());
    if (auto rule = form.submit()) close(std::move(*rule));
  }
};

// A flag's toggle card.
Gtk::ToggleButton* FlagCard(const std::string& label, bool on, std::function<void()> flip) {
  auto* card = Gtk::make_managed<Gtk::ToggleButton>(label);
  card->set_active(on);
  card->set_hexpand(true);
  card->signal_toggled().connect(std::move(flip));
  return card;
}

Gtk::Widget* BuildRuleDialog(std::shared_ptr<RuleDialogState> state, widgets::ModalHost& host) {
  const auto& l = L::of();
  RuleForm& form = state->form;
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  std::weak_ptr<RuleDialogState> weak = state;

  state->keyword = widgets::CompactFilledButton(
      "",
      [weak, &host] {
        auto s = weak.lock();
        if (!s) return;
        widgets::OptionsDialogRequest<RuleAction> request{L::of().ruleName(), AddedRuleActions(), s->form.keyword(),
                                                          [](const RuleAction& a) { return Keyword(a); }};
        ui::Spawn([](std::weak_ptr<RuleDialogState> w, widgets::ModalHost& h,
                     widgets::OptionsDialogRequest<RuleAction> r) -> ui::Task<void> {
          std::optional<RuleAction> picked = co_await widgets::ShowOptionsDialog(h, std::move(r));
          auto s = w.lock();
          if (!s || !picked) co_return;
          s->form.setKeyword(*picked);
          s->ShowKeyword();
        }(weak, host, std::move(request)));
      },
      /*tonal=*/true);
  state->keyword->set_halign(Gtk::Align::START);
  column->append(*state->keyword);

  widgets::TextFieldOptions content;
  content.label = l.content();
  content.value = form.content();
  content.maxLength = static_cast<int>(RuleForm::kMaxContent);
  state->content = Gtk::make_managed<widgets::TextField>(std::move(content));
  state->content->signal_activate().connect([weak] {
    if (auto s = weak.lock()) s->Submit();
  });
  column->append(*state->content);

  // The entries, then the rule's own target when none of them has it.
  auto labels = Gtk::StringList::create({});
  std::optional<guint> selected;
  for (const auto& entry : form.targetEntries()) {
    if (!selected && entry.value == form.target()) selected = static_cast<guint>(state->targets.size());
    state->targets.push_back(entry.value);
    labels->append(entry.label);
  }
  if (!selected && !form.target().empty()) {
    selected = static_cast<guint>(state->targets.size());
    state->targets.push_back(form.target());
    labels->append(form.target());
  }
  auto* targetRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 12);
  auto* targetLabel = Gtk::make_managed<Gtk::Label>(l.ruleTarget());
  targetLabel->set_xalign(0);
  targetLabel->set_hexpand(true);
  targetRow->append(*targetLabel);
  state->target = Gtk::make_managed<Gtk::DropDown>(labels);
  state->target->set_selected(selected.value_or(GTK_INVALID_LIST_POSITION));
  widgets::SetAccessibleName(*state->target, l.ruleTarget());
  targetRow->append(*state->target);
  column->append(*targetRow);

  state->flags = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  state->flags->append(*FlagCard(l.sourceIp(), form.src(), [weak] {
    if (auto s = weak.lock()) s->form.toggleSrc();
  }));
  state->flags->append(*FlagCard(l.noResolve(), form.noResolve(), [weak] {
    if (auto s = weak.lock()) s->form.toggleNoResolve();
  }));
  column->append(*state->flags);

  state->errors = Gtk::make_managed<Gtk::Label>();
  state->errors->add_css_class("error");
  state->errors->set_xalign(0);
  state->errors->set_wrap(true);
  state->errors->set_visible(false);
  column->append(*state->errors);
  state->ShowKeyword();

  auto* confirm = Gtk::make_managed<Gtk::Button>(l.confirm());
  confirm->add_css_class("flat");
  confirm->signal_clicked().connect([weak] {
    if (auto s = weak.lock()) s->Submit();
  });
  auto* dialog = Gtk::make_managed<widgets::CommonDialog>(form.title(), *column, std::vector<Gtk::Widget*>{confirm});
  // The dialog owns the state: its handlers hold it only weakly.
  dialog->signal_destroy().connect([state] {});
  dialog->signal_map().connect([field = state->content] { field->input().grab_focus(); });
  return dialog;
}

}  // namespace

ui::Future<std::optional<Rule>> ShowRuleDialog(widgets::ModalHost& host, std::optional<Rule> rule) {
  return widgets::ShowModal<Rule>(host, widgets::LayerOptions{},
                                  [&host, rule = std::move(rule)](std::function<void(std::optional<Rule>)> close) {
                                    auto state = std::make_shared<RuleDialogState>(rule);
                                    state->close = std::move(close);
                                    return BuildRuleDialog(std::move(state), host);
                                  });
}

}  // namespace zelk::app::settings_pages
