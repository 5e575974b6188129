#include "app/pages/settings/scripts_view.h"

#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <algorithm>

#include "app/actions/setup/setup_action.h"
#include "app/common/file/safe_file.h"
#include "app/common/utils/ids.h"
#include "app/l10n/l10n.h"
#include "app/pages/editor/editor_page.h"
#include "app/pages/settings/config_items.h"
#include "app/paths/app_path.h"
#include "app/providers/config_state.h"
#include "app/providers/database_providers.h"
#include "app/providers/page_families.h"
#include "app/state/global_state.h"
#include "app/widgets/boxorder/box_order.h"
#include "app/widgets/card/common_card.h"
#include "app/widgets/chip/chips.h"
#include "app/widgets/context/context.h"
#include "app/widgets/empty/null_status.h"
#include "app/widgets/input/input_dialog.h"
#include "app/widgets/modal/modal_host.h"
#include "app/widgets/theme/paint.h"
#include "app/widgets/theme/widget_style.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

constexpr int64_t kSubscriptionId = SetupAction::kPanelSubscriptionProfileId;
constexpr size_t kNameMaxLength = 64;

bool Confirmed(const ui::Result<std::optional<bool>>& answer) { return answer && *answer && **answer; }

std::string HomeDir() { return appPath().homeDirPath().value_or(""); }

// A button with an icon before its label; outlined or filled.
Gtk::Button* IconLabelButton(const char* icon, const std::string& label, bool outlined,
                             std::function<void()> onPressed) {
  auto* button = Gtk::make_managed<Gtk::Button>();
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* image = Gtk::make_managed<Gtk::Image>();
  image->set_from_icon_name(icon);
  line->append(*image);
  auto* text = Gtk::make_managed<Gtk::Label>(label);
  text->set_ellipsize(Pango::EllipsizeMode::END);
  line->append(*text);
  button->set_child(*line);
  if (outlined) {
    button->add_css_class("flat");
    widgets::StyleWidget(
        *button, "border: 1px solid " + widgets::CssColor(widgets::Scheme().outline) + "; border-radius: 20px;");
  } else {
    button->add_css_class("filled");
  }
  widgets::SetAccessibleName(*button, label);
  button->set_tooltip_text(label);
  button->set_has_tooltip(false);
  button->signal_clicked().connect(std::move(onPressed));
  return button;
}

// The chip of the applied script: a check mark and "Applied" in the primary colours.
Gtk::Widget* AppliedChip() {
  auto* chip = Gtk::make_managed<FilledBox>(Gtk::Orientation::HORIZONTAL, 4, widgets::Scheme().primaryContainer);
  chip->set_halign(Gtk::Align::START);
  auto* mark = Gtk::make_managed<Gtk::Image>();
  mark->set_from_icon_name("object-select-symbolic");
  mark->set_margin_start(8);
  chip->append(*mark);
  auto* text = Gtk::make_managed<Gtk::Label>(L::of().applied());
  text->add_css_class("label-medium");
  text->set_margin_end(8);
  text->set_margin_top(4);
  text->set_margin_bottom(4);
  chip->append(*text);
  return chip;
}

// Re-applies the profile when the subscription profile is the one in force.
void ReapplyIfCurrent(ui::store::Container& s) {
  if (s.read(currentProfileIdProvider) == std::optional<int64_t>(kSubscriptionId))
    s.notifier(setupActionProvider).applyProfileDebounce(/*force=*/true);
}

// The editor's save: the file first, then the name (asked when missing, refused when another
// script has it), then the list; the editor closes when the script is stored.
ui::Task<void> EditorSave(ui::store::Container& s, std::shared_ptr<bool> alive, Gtk::Widget* page, std::string title,
                          std::string text, std::optional<Script> script) {
  const auto& l = L::of();
  Script record = script ? *script : Script::create(title);
  record.label = title;
  ui::Result<Script> saved = record.save(HomeDir(), text);
  if (!saved) {
    (void)co_await globalState().showMessage(saved.error().Text());
    co_return;
  }
  Script stored = *saved;
  const std::string previous = script ? script->label : std::string();
  if (stored.label.empty()) {
    widgets::ModalHost* host = *alive ? widgets::ModalHost::Of(*page) : nullptr;
    if (!host) co_return;
    widgets::InputDialogRequest request;
    request.title = l.save();
    request.hintText = l.pleaseEnterScriptName();
    request.maxLength = kNameMaxLength;
    request.texts = {.cancel = l.cancel(), .reset = {}, .submit = l.confirm()};
    request.validator = [&s, previous](const std::string& name) -> widgets::Validation {
      const auto& m = L::of();
      if (name.empty()) return m.emptyTip(m.name());
      if (name != previous && s.notifier(scriptsProvider).isExists(name)) return m.existsTip(m.name());
      return std::nullopt;
    };
    std::optional<std::string> name = co_await widgets::ShowInputDialog(*host, std::move(request));
    if (!name || name->empty()) co_return;
    stored.label = *name;
  }
  if ((!script || stored.label != previous) && s.notifier(scriptsProvider).isExists(stored.label)) {
    (void)co_await globalState().showMessage(l.existsTip(l.name()));
    co_return;
  }
  s.notifier(scriptsProvider).put(stored);
  if (*alive) widgets::PopSheet(*page);
}

// Leaving the editor: at once when the text is unchanged, else after the question whether to
// save (a yes saves, and the save closes the editor).
ui::Task<bool> EditorPop(ui::store::Container& s, std::shared_ptr<bool> alive, Gtk::Widget* page, std::string title,
                         std::string text, std::string original, std::optional<Script> script) {
  if (text == original) co_return true;
  auto answer = co_await globalState().showMessage(L::of().saveChanges());
  if (!Confirmed(answer) || !*alive) co_return true;
  ui::Spawn(EditorSave(s, alive, page, std::move(title), std::move(text), std::move(script)));
  co_return false;
}

}  // namespace

Profile SubscriptionProfile(const std::vector<Profile>& profiles) {
  auto at = std::find_if(profiles.begin(), profiles.end(), [](const Profile& p) { return p.id == kSubscriptionId; });
  return at != profiles.end() ? *at : Profile::Subscription("");
}

std::optional<int64_t> AppliedScriptId(const Profile& subscription) {
  return subscription.overwriteType == OverwriteType::script ? subscription.scriptId : std::nullopt;
}

ScriptsView::ScriptsView(ui::store::Container& store, widgets::SheetType type)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 0), store_(store), key_(ui::uniqueId()) {
  const auto& l = L::of();
  // The bar: leave, the title, and the actions of the selection.
  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  bar->set_size_request(-1, 56);
  bar->set_margin_start(4);
  bar->set_margin_end(8);
  bar->append(*widgets::LeaveButton(type, l.close(), l.back()));
  auto* title = Gtk::make_managed<Gtk::Label>(l.script());
  title->add_css_class("title-large");
  title->set_hexpand(true);
  title->set_xalign(0);
  title->set_margin_start(8);
  bar->append(*title);
  actions_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  actions_->set_valign(Gtk::Align::CENTER);
  bar->append(*actions_);
  append(*bar);

  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_vexpand(true);
  body_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  body_->set_margin_start(16);
  body_->set_margin_end(16);
  body_->set_margin_bottom(16);
  scroller->set_child(*body_);
  append(*scroller);

  subscriptions_.push_back(store.listen(scriptsProvider, [this](auto*, const auto&) { Rebuild(); }));
  subscriptions_.push_back(store.listen(profilesProvider, [this](auto*, const auto&) { Rebuild(); }));
  subscriptions_.push_back(store.listen(selectedItemProvider(key_), [this](auto*, const auto&) { RebuildActions(); }));
  // The back action clears a selection before it closes the page.
  signal_map().connect([this] {
    widgets::SetLeaveGuard(*this, [this, alive = alive_]() -> ui::Task<bool> {
      if (!*alive) return []() -> ui::Task<bool> { co_return true; }();
      return Leave();
    });
  });
  Rebuild();
  RebuildActions();
}

ScriptsView::~ScriptsView() { *alive_ = false; }

ui::Task<bool> ScriptsView::Leave() {
  if (!selected()) co_return true;
  ClearSelection();
  co_return false;
}

std::optional<int64_t> ScriptsView::selected() const {
  const SelectedItem::Selection& value = store_.read(selectedItemProvider(key_));
  if (!value) return std::nullopt;
  if (const int64_t* id = std::get_if<int64_t>(&*value)) return *id;
  return std::nullopt;
}

void ScriptsView::Select(int64_t id) {
  store_.notifier(selectedItemProvider(key_))
      .update([id](const SelectedItem::Selection& current) -> SelectedItem::Selection {
        if (current == SelectedItem::Selection(ItemValue(id))) return std::nullopt;  // already selected: kept
        return ItemValue(id);
      });
}

void ScriptsView::ClearSelection() { store_.notifier(selectedItemProvider(key_)).setValue(std::nullopt); }

void ScriptsView::RebuildActions() {
  while (Gtk::Widget* child = actions_->get_first_child()) actions_->remove(*child);
  const auto& l = L::of();
  if (std::optional<int64_t> id = selected()) {
    actions_->append(*widgets::CompactIconButton(
        "user-trash-symbolic", l.delete_(), [this, id = *id] { ui::Spawn(DelScript(id)); },
        /*tonal=*/true));
    actions_->append(*widgets::CompactFilledButton(l.edit(), [this, id = *id] { ToEditor(id); }));
  } else {
    actions_->append(*widgets::CompactFilledButton(
        l.add(), [this] { ToEditor(std::nullopt); }, /*tonal=*/true));
  }
}

void ScriptsView::Rebuild() {
  const std::vector<Script> scripts = store_.notifier(scriptsProvider).list();
  const std::optional<int64_t> applied = AppliedScriptId(SubscriptionProfile(store_.read(profilesProvider)));
  // Each change of the stored rows comes here, most of them leaving a card as it was: only the
  // cards whose script changed are built again, the others stay where they are.
  std::map<int64_t, Shown> next;
  std::vector<Gtk::Widget*> order;
  for (const Script& script : scripts) {
    if (next.contains(script.id)) continue;
    const bool on = applied == script.id;
    auto kept = cards_.find(script.id);
    Shown shown;
    if (kept != cards_.end() && kept->second.label == script.label && kept->second.applied == on) {
      shown = kept->second;
      cards_.erase(kept);
    } else {
      shown = {script.label, on, Card(script, on)};
    }
    order.push_back(shown.card);
    next.emplace(script.id, shown);
  }
  for (const auto& [id, gone] : cards_) body_->remove(*gone.card);
  cards_ = std::move(next);
  if (empty_ && !scripts.empty()) {
    body_->remove(*empty_);
    empty_ = nullptr;
  }
  if (scripts.empty()) {
    if (empty_) return;
    const auto& l = L::of();
    empty_ = Gtk::make_managed<widgets::NullStatus>(l.nullTip(l.script()), widgets::NullStatusIllustration::scripts);
    empty_->set_vexpand(true);
    empty_->set_valign(Gtk::Align::CENTER);
    body_->append(*empty_);
    return;
  }
  // In the stored order; a card already in its place is not touched.
  widgets::SetChildrenInOrder(*body_, order);
}

Gtk::Widget* ScriptsView::Card(const Script& script, bool applied) {
  const auto& l = L::of();
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  auto* label = Gtk::make_managed<Gtk::Label>(script.label);
  label->add_css_class("title-medium");
  label->set_xalign(0);
  label->set_wrap(true);
  label->set_lines(2);
  label->set_ellipsize(Pango::EllipsizeMode::END);
  column->append(*label);
  if (applied) column->append(*AppliedChip());
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  const int64_t id = script.id;
  if (applied) {
    row->append(*IconLabelButton("process-stop-symbolic", l.removeApplication(), /*outlined=*/true,
                                 [this] { RemoveFromSubscription(); }));
  } else {
    row->append(*IconLabelButton("media-playback-start-symbolic", l.applyToSubscription(), /*outlined=*/false,
                                 [this, id] { ApplyToSubscription(id); }));
  }
  auto* spacer = Gtk::make_managed<Gtk::Box>();
  spacer->set_hexpand(true);
  row->append(*spacer);
  row->append(*widgets::CompactIconButton("document-edit-symbolic", l.edit(), [this, id] { ToEditor(id); }));
  column->append(*row);
  widgets::CommonCardOptions o;
  o.padding = widgets::Insets::all(16);
  o.accessibleName = script.label;
  o.skipTraversal = true;
  o.onPressed = [this, id] { Select(id); };
  return Gtk::make_managed<widgets::CommonCard>(*column, o);
}

void ScriptsView::ToEditor(std::optional<int64_t> id) {
  const std::vector<Script> scripts = store_.notifier(scriptsProvider).list();
  const Script* found = id ? getScript(scripts, *id) : nullptr;
  std::optional<Script> script = found ? std::optional<Script>(*found) : std::nullopt;
  std::string text = kDefaultScript;
  if (script)
    if (ui::Result<std::optional<std::string>> content = script->content(HomeDir()); content && *content)
      text = **content;
  editor::EditorPageOptions o;
  o.title = script ? script->label : "";
  o.content = text;
  o.languages = {editor::EditorLanguage::javascript};
  ui::store::Container& s = store_;
  auto alive = alive_;
  o.onSave = [&s, alive, script](Gtk::Widget& page, std::string title, std::string body) {
    ui::Spawn(EditorSave(s, alive, &page, std::move(title), std::move(body), script));
  };
  o.onPop = [&s, alive, script, text](Gtk::Widget& page, std::string title, std::string body) {
    return EditorPop(s, alive, &page, std::move(title), std::move(body), text, script);
  };
  (void)editor::OpenEditorPage(*this, std::move(o));
}

void ScriptsView::ApplyToSubscription(int64_t id) {
  const auto& l = L::of();
  Profile profile = SubscriptionProfile(store_.read(profilesProvider));
  profile.overwriteType = OverwriteType::script;
  profile.scriptId = id;
  store_.notifier(profilesProvider).put(profile);
  ReapplyIfCurrent(store_);
  if (*alive_) globalState().showNotifier(l.scriptAppliedToSubscription());
}

void ScriptsView::RemoveFromSubscription() {
  const auto& l = L::of();
  Profile profile = SubscriptionProfile(store_.read(profilesProvider));
  if (profile.overwriteType != OverwriteType::script) return;
  profile.overwriteType = OverwriteType::standard;
  profile.scriptId.reset();
  store_.notifier(profilesProvider).put(profile);
  ReapplyIfCurrent(store_);
  if (*alive_) globalState().showNotifier(l.scriptRemovedFromSubscription());
}

ui::Task<void> ScriptsView::DelScript(int64_t id) {
  const auto& l = L::of();
  auto alive = alive_;
  ui::store::Container& s = store_;
  auto answer = co_await globalState().showMessage(l.deleteTip(l.script()));
  if (!Confirmed(answer)) co_return;
  s.notifier(scriptsProvider).del(id);
  if (*alive) ClearSelection();
  // The file goes with it; the subscription profile keeps naming the script.
  if (ui::Result<std::string> path = appPath().getScriptPath(id); path) (void)ui::safeDelete(*path);
}

Gtk::Widget* ScriptsSheet(ui::store::Container& store, widgets::SheetType type) {
  return Gtk::make_managed<ScriptsView>(store, type);
}

}  // namespace zelk::app::settings_pages
