/*
 * Shows the dialog for the five proxy ports and stores them together. BuildPortDialog makes the
 * fields and a shared PortDialogState, which the dialog keeps alive and the handlers reach through
 * weak pointers. Submitting or pressing Enter runs HandleUpdate: it checks each field with
 * ValidatePort, then either writes all ports in one change and closes with true, or shows the
 * messages, opening the hidden fields first. HandleReset asks for confirmation, stores the
 * defaults and closes the same way. The position of a field, the mixed port first, ties together
 * its label, its check and the port it is stored to.
 */
#include "app/pages/settings/port_dialog.h"

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/revealer.h>

#include <cctype>
#include <charconv>
#include <memory>

#include "app/common/async/async.h"
#include "app/common/utils/text.h"
#include "app/models/patch_config.h"
#include "app/providers/config_state.h"
#include "app/state/global_state.h"
#include "app/widgets/context/context.h"
#include "app/widgets/input/text_field.h"
#include "app/widgets/modal/common_dialog.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::settings_pages {
namespace {

// Both ends are allowed: 1024 and 49151 pass, 1023 and 49152 do not.
constexpr int kMinPort = 1024;
constexpr int kMaxPort = 49151;
constexpr int64_t kDefaultMixedPort = 7892;

// Takes the text only if all of it, apart from blanks around it, is one number: " 7892 " gives
// 7892, while "78x", empty text and a number too large for 64 bits give nullopt.
std::optional<int64_t> ParseInt(const std::string& text) {
  const std::string t = ui::Trim(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

// Lets only digits into the entry: the delegate's insertion is replaced by its digits.
void OnInsertDigits(GtkEditable* editable, const char* text, int length, int* position, gpointer) {
  // A negative length is GTK's way to say that the text ends at its null character.
  const std::string typed = length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
  std::string digits;
  // The cast matters: bytes of non-ASCII characters may be negative as char, which isdigit must
  // not be given.
  for (char c : typed)
    if (std::isdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  // Nothing was dropped, so the default handler may insert the text as it came.
  if (digits.size() == typed.size()) return;
  // The insertion below emits the same signal again, so this handler is blocked meanwhile. It also
  // moves the position on, leaving the cursor behind the digits. Pasting "78a92" inserts "7892".
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(OnInsertDigits), nullptr);
  gtk_editable_insert_text(editable, digits.c_str(), static_cast<int>(digits.size()), position);
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(OnInsertDigits), nullptr);
  // Stops the outer emission; without this the unfiltered text would be inserted as well.
  g_signal_stop_emission_by_name(editable, "insert-text");
}

// What the handlers of one open dialog share. The widget pointers do not own: the widgets belong
// to the dialog, whose destruction sets closed, so code that runs later must check closed before
// using them.
struct PortDialogState {
  ui::store::Container& store;
  std::function<void(std::optional<bool>)> close;
  std::vector<widgets::TextField*> fields;  // mixed, port, socks, redir, tproxy
  std::vector<std::string> labels;
  Gtk::Revealer* more = nullptr;
  Gtk::Button* expander = nullptr;
  bool expanded = false;
  bool closed = false;

  // A snapshot of all fields, since the conflict check needs the others too. Index 0, the mixed
  // port, is the one field that must hold a real port; the others may be 0.
  std::vector<PortFieldText> Texts() const {
    std::vector<PortFieldText> texts;
    for (size_t i = 0; i < fields.size(); ++i) texts.push_back({labels[i], fields[i]->text(), i > 0});
    return texts;
  }
  // Decides without touching the widgets, so no message appears; ValidateAll is the one that makes
  // the fields check themselves.
  bool AllValid() const {
    const auto texts = Texts();
    const auto& l = AppLocalizations::of();
    for (size_t i = 0; i < texts.size(); ++i)
      if (ValidatePort(texts, i, l)) return false;
    return true;
  }
  void ValidateAll() {
    for (auto* f : fields) f->validate();
  }
  void SetExpanded(bool on) {
    expanded = on;
    more->set_reveal_child(on);
    const auto& l = AppLocalizations::of();
    expander->set_icon_name(on ? "pan-up-symbolic" : "pan-down-symbolic");
    expander->set_tooltip_text(on ? l.showLess() : l.showMore());
    widgets::SetAccessibleName(*expander, on ? l.showLess() : l.showMore());
  }
  // Lets close run at most once, and not after the dialog is destroyed, when several paths end up
  // here.
  void Finish(std::optional<bool> stored) {
    if (closed) return;
    closed = true;
    close(stored);
  }
};

// Runs for the submit button and for Enter in any of the fields.
void HandleUpdate(const std::shared_ptr<PortDialogState>& state) {
  if (state->closed) return;
  if (state->AllValid()) {
    std::vector<int64_t> ports;
    // AllValid has just parsed each of these texts, so the fallback to 0 is not expected to be
    // used. The indices below rely on the order in which BuildPortDialog adds the fields.
    for (auto* f : state->fields) ports.push_back(ParseInt(f->text()).value_or(0));
    // One write for all five, so listeners never see a half-changed set of ports.
    state->store.notifier(patchVortaConfigProvider)
        .setValue(CopyWith(state->store.read(patchVortaConfigProvider), [&](PatchVortaConfig& p) {
          p.mixedPort = ports[0];
          p.port = ports[1];
          p.socksPort = ports[2];
          p.redirPort = ports[3];
          p.tproxyPort = ports[4];
        }));
    state->Finish(true);
    return;
  }
  if (state->expanded) {
    state->ValidateAll();
    return;
  }
  // A message may stand on a hidden field: show the fields first, then check them.
  state->SetExpanded(true);
  // The check waits until the main loop is idle, giving the revealer the chance to show the fields
  // first. The dialog may close before that, hence the weak pointer and the test of closed.
  Glib::signal_idle().connect_once([weak = std::weak_ptr<PortDialogState>(state)] {
    if (auto s = weak.lock(); s && !s->closed) s->ValidateAll();
  });
}

// Holds the state by value, so it outlives the wait for the answer even if the dialog goes away
// meanwhile.
ui::Task<void> HandleReset(std::shared_ptr<PortDialogState> state) {
  auto answer = co_await globalState().showMessage(AppLocalizations::of().resetTip());
  // Three things end it here: no outer result, a message closed without an answer, and an answer
  // of no.
  if (!answer || !*answer || !**answer) co_return;
  state->store.notifier(patchVortaConfigProvider)
      .setValue(CopyWith(state->store.read(patchVortaConfigProvider), [](PatchVortaConfig& p) {
        // The optional ports go to 0, the value ValidatePort accepts for them without a range or
        // conflict check.
        p.mixedPort = kDefaultMixedPort;
        p.port = p.socksPort = p.redirPort = p.tproxyPort = 0;
      }));
  state->Finish(true);
}

Gtk::Widget* BuildPortDialog(ui::store::Container& store, std::function<void(std::optional<bool>)> close) {
  const auto& l = AppLocalizations::of();
  auto state = std::make_shared<PortDialogState>(PortDialogState{store, std::move(close)});
  const PatchVortaConfig& patch = store.read(patchVortaConfigProvider);
  const std::vector<std::pair<std::string, int64_t>> initial{{l.mixedPort(), patch.mixedPort},
                                                             {l.port(), patch.port},
                                                             {l.socksPort(), patch.socksPort},
                                                             {l.redirPort(), patch.redirPort},
                                                             {l.tproxyPort(), patch.tproxyPort}};
  // The optional fields keep their 24 above inside the revealer, so a collapsed dialog has no gap.
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  auto* optional = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 24);
  optional->set_margin_top(24);
  // Labels and fields are filled in step, so index i means the same port in both. Only the first
  // field goes into the column directly; the other four go into the box for the revealer.
  for (size_t i = 0; i < initial.size(); ++i) {
    state->labels.push_back(initial[i].first);
    widgets::TextFieldOptions o;
    o.label = initial[i].first;
    o.value = std::to_string(initial[i].second);
    // Enough for the largest allowed port, 49151.
    o.maxLength = 5;
    o.validator = [weak = std::weak_ptr<PortDialogState>(state), i](const std::string&) -> std::optional<std::string> {
      auto s = weak.lock();
      // The field is added to the list only after it is made, so a check that runs earlier would
      // find no text at index i.
      if (!s || s->fields.size() <= i) return std::nullopt;
      return ValidatePort(s->Texts(), i, AppLocalizations::of());
    };
    auto* field = Gtk::make_managed<widgets::TextField>(std::move(o));
    field->entry().set_input_purpose(Gtk::InputPurpose::DIGITS);
    // GtkEntry leaves the editing to an inner text widget, its delegate, and the signal has to be
    // caught there for the insertion to be replaced.
    g_signal_connect(gtk_editable_get_delegate(GTK_EDITABLE(field->entry().gobj())), "insert-text",
                     G_CALLBACK(OnInsertDigits), nullptr);
    field->signal_activate().connect([weak = std::weak_ptr<PortDialogState>(state)] {
      if (auto s = weak.lock()) HandleUpdate(s);
    });
    state->fields.push_back(field);
    (i == 0 ? column : optional)->append(*field);
  }
  state->more = Gtk::make_managed<Gtk::Revealer>();
  state->more->set_transition_type(Gtk::RevealerTransitionType::SLIDE_DOWN);
  state->more->set_transition_duration(200);
  state->more->set_child(*optional);
  column->append(*state->more);

  auto* actions = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  actions->set_hexpand(true);
  state->expander = Gtk::make_managed<Gtk::Button>();
  state->expander->add_css_class("flat");
  state->expander->signal_clicked().connect([weak = std::weak_ptr<PortDialogState>(state)] {
    if (auto s = weak.lock()) s->SetExpanded(!s->expanded);
  });
  // Has to come after both the revealer and the expander are set, as SetExpanded uses them
  // unchecked. It also gives the button its first icon and tooltip.
  state->SetExpanded(false);
  actions->append(*state->expander);
  // Takes up the free width, which keeps the expander at the start and the other two buttons at
  // the end.
  auto* spacer = Gtk::make_managed<Gtk::Box>();
  spacer->set_hexpand(true);
  actions->append(*spacer);
  auto* reset = Gtk::make_managed<Gtk::Button>(l.reset());
  reset->add_css_class("flat");
  reset->signal_clicked().connect([weak = std::weak_ptr<PortDialogState>(state)] {
    if (auto s = weak.lock()) ui::Spawn(HandleReset(s));
  });
  actions->append(*reset);
  auto* submit = Gtk::make_managed<Gtk::Button>(l.submit());
  submit->add_css_class("flat");
  submit->signal_clicked().connect([weak = std::weak_ptr<PortDialogState>(state)] {
    if (auto s = weak.lock()) HandleUpdate(s);
  });
  actions->append(*submit);

  auto* dialog = Gtk::make_managed<widgets::CommonDialog>(l.port(), *column, std::vector<Gtk::Widget*>{actions});
  // The spacer can only push the buttons apart if the row the dialog put them in fills the width.
  if (auto* row = actions->get_parent()) row->set_halign(Gtk::Align::FILL);
  // The dialog owns the state: its handlers hold it only weakly.
  dialog->signal_destroy().connect([state] { state->closed = true; });
  // Focus is taken when the dialog is mapped, since a widget not yet on screen cannot hold it.
  dialog->signal_map().connect([field = state->fields[0]] { field->input().grab_focus(); });
  return dialog;
}

}  // namespace

// Returns the message for one field, or nullopt when it is valid. The first failing test decides,
// and an index beyond the fields throws from at().
std::optional<std::string> ValidatePort(const std::vector<PortFieldText>& fields, size_t index,
                                        const AppLocalizations& l) {
  const PortFieldText& field = fields.at(index);
  // Tested before parsing, because ParseInt gives nullopt for empty text too and the user would be
  // told it is not a number.
  if (field.text.empty()) return l.emptyTip(field.label);
  const std::optional<int64_t> value = ParseInt(field.text);
  if (!value) return l.numberTip(field.label);
  // Has to stand before the range and conflict tests: 0 is below the range, and several optional
  // ports may be 0 at once.
  if (field.optional && *value == 0) return std::nullopt;
  if (*value < kMinPort || *value > kMaxPort) return l.portTip(field.label);
  const std::string own = ui::Trim(field.text);
  // The field itself is skipped, or it would conflict with its own text. With 7892 in both the
  // mixed and the socks field, each of the two reports the conflict.
  for (size_t i = 0; i < fields.size(); ++i)
    if (i != index && ui::Trim(fields[i].text) == own) return l.portConflictTip();
  return std::nullopt;
}

// The store is captured by reference and used until the dialog ends, so it has to outlive it. The
// future gives true once ports were stored, by submit or by reset.
ui::Future<std::optional<bool>> ShowPortDialog(widgets::ModalHost& host, ui::store::Container& store) {
  return widgets::ShowModal<bool>(
      host, widgets::LayerOptions{},
      [&store](std::function<void(std::optional<bool>)> close) { return BuildPortDialog(store, std::move(close)); });
}

}  // namespace zelk::app::settings_pages
