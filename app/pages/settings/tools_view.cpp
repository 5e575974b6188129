/*
 * Builds the tools hub as a scrolled list of rows that open the other settings pages. The
 * constructor lays out an empty list, fills it through Rebuild and then subscribes to the
 * providers whose changes make the rows stale; such a change throws the rows away and builds new
 * ones from the store. The language row is the exception: it opens an options dialog, and a
 * coroutine writes the answer to the application settings. ToolsSheet frames the view and hands it
 * the frame's title label, so that a rebuild relabels the title too.
 */
#include "app/pages/settings/tools_view.h"

#include <gtkmm/scrolledwindow.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/common/async/async.h"
#include "app/l10n/l10n.h"
#include "app/l10n/labels.h"
#include "app/l10n/locale.h"
#include "app/pages/settings/about_view.h"
#include "app/pages/settings/advanced_config_view.h"
#include "app/pages/settings/application_setting_view.h"
#include "app/pages/settings/config_items.h"
#include "app/pages/settings/config_view.h"
#include "app/pages/settings/developer_view.h"
#include "app/pages/settings/more_pages.h"
#include "app/pages/settings/theme_view.h"
#include "app/providers/app_state.h"
#include "app/providers/config_state.h"
#include "app/providers/navigation.h"
#include "app/widgets/context/context.h"
#include "app/widgets/focus/kept_focus.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/list/options_dialog.h"
#include "app/widgets/list/sections.h"
#include "app/widgets/modal/modal_host.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

// The languages offered, by their stored form; none follows the system.
const std::vector<std::optional<std::string>>& LocaleOptions() {
  // The dialog knows an option by its index in this list, so the order here is also the order
  // shown; index 0 is "Default".
  static const std::vector<std::optional<std::string>> options{std::nullopt, "en", "ja",    "ko",
                                                               "ru",         "vi", "zh_CN", "zh_TW"};
  return options;
}

// Text that cannot be read as a locale is shown as it stands.
std::string LocaleString(const std::optional<std::string>& text) {
  if (!text) return L::of().defaultText();
  if (auto locale = getLocaleForString(text)) return LocaleL10n::label(*locale);
  return *text;
}

// The stored language in its normal text form, as the options have it.
std::optional<std::string> CurrentLocale(ui::store::Container& s) {
  // Reading the text and writing it back gives the form that LocaleItem compares with the options
  // by ==. If no locale comes out, the result is none, which selects "Default".
  auto locale = getLocaleForString(s.read(appSettingProvider).locale);
  if (!locale) return std::nullopt;
  return localeText(*locale);
}

Gtk::Widget* LocaleItem(ui::store::Container& s) {
  const auto& l = L::of();
  widgets::ListTileOptions tile;
  tile.title = l.language();
  tile.subtitle = LocaleString(CurrentLocale(s));
  tile.leading = RowIcon("preferences-desktop-locale-symbolic");
  auto* row = widgets::ListItem::plain(tile);
  // The handler belongs to the row's own signal, so the raw row pointer is valid whenever it runs;
  // the store has to outlive the row.
  row->signal_clicked().connect([row, &s] {
    // The host is looked up at the click, because a row that has just been built has no parent
    // yet.
    widgets::ModalHost* host = widgets::ModalHost::Of(*row);
    if (!host) return;
    std::vector<size_t> indexes;
    std::optional<size_t> current;
    // Read again at the click, so the dialog marks the setting as it is now and not as it was when
    // the row was built.
    const auto stored = CurrentLocale(s);
    for (size_t i = 0; i < LocaleOptions().size(); ++i) {
      indexes.push_back(i);
      // If the stored language is none of the options, current stays empty and no option is
      // marked.
      if (LocaleOptions()[i] == stored) current = i;
    }
    widgets::OptionsDialogRequest<size_t> request{L::of().language(), indexes, current,
                                                  [](const size_t& i) { return LocaleString(LocaleOptions()[i]); }};
    // The coroutine takes what it needs as parameters, which its frame keeps; captures would
    // belong to the lambda object, which is gone after this statement while the dialog is still
    // open.
    ui::Spawn(
        [](widgets::ModalHost* h, widgets::OptionsDialogRequest<size_t> r, ui::store::Container& st) -> ui::Task<void> {
          std::optional<size_t> answer = co_await widgets::ShowOptionsDialog(*h, std::move(r));
          // No answer is the same as "Default": the system's language.
          std::optional<std::string> locale = answer ? LocaleOptions()[*answer] : std::nullopt;
          // The copy starts from the settings as they are after the dialog has closed, so other
          // fields changed in the meantime are kept.
          st.notifier(appSettingProvider).setValue(CopyWith(st.read(appSettingProvider), [&](AppSettingProps& a) {
            a.locale = locale;
          }));
        }(host, std::move(request), s));
  });
  return row;
}

// The frame's label that shows `title`, outside the body.
Gtk::Label* TitleLabel(Gtk::Widget& root, const std::string& title) {
  if (auto* label = dynamic_cast<Gtk::Label*>(&root); label && std::string(label->get_text()) == title) return label;
  // The body is passed over because Rebuild destroys its labels: a match in there would leave
  // title_ pointing at a dead widget.
  if (dynamic_cast<ToolsView*>(&root)) return nullptr;
  for (Gtk::Widget* c = root.get_first_child(); c; c = c->get_next_sibling())
    if (Gtk::Label* found = TitleLabel(*c, title)) return found;
  // Null is a valid result; Rebuild then leaves the title alone.
  return nullptr;
}

}  // namespace

ToolsView::ToolsView(ui::store::Container& store) : Gtk::Box(Gtk::Orientation::VERTICAL, 0), store_(store) {
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  // Only the height scrolls; the rows have to fit the width they are given.
  scroller->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroller->set_vexpand(true);
  list_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  list_->set_margin_bottom(16);
  scroller->set_child(*list_);
  append(*scroller);
  Rebuild();
  // Developer mode adds or removes its row; a language the catalogue has loaded relabels every row.
  auto developer = std::make_shared<bool>(store.read(appSettingProvider).developerMode);
  // The provider carries the whole settings record, so the flag is compared with the last one
  // seen; a change to another field leaves the rows alone.
  subscriptions_.push_back(store.listen(appSettingProvider, [this, developer](auto*, const AppSettingProps& a) {
    if (a.developerMode == *developer) return;
    *developer = a.developerMode;
    Rebuild();
  }));
  subscriptions_.push_back(store.listen(loadedLocaleProvider, [this](auto* previous, const auto& next) {
    if (!previous || *previous != next) Rebuild();
  }));
  // The More entries follow the layout and the navigation's pages.
  subscriptions_.push_back(store.listen(moreToolsSelectorStateProvider, [this](auto* previous, const auto& next) {
    // Without a previous value there is nothing to compare, so that case rebuilds as well.
    if (!previous || *previous != next) Rebuild();
  }));
}

void ToolsView::Rebuild() {
  // Take has to come before the rows are removed and Restore after the new ones are in the list,
  // since the focused widget may be one of those destroyed in between.
  const auto kept = widgets::KeptFocus::Take(*list_);
  while (Gtk::Widget* child = list_->get_first_child()) list_->remove(*child);
  const auto& l = L::of();
  ui::store::Container& s = store_;
  // The navigation's secondary pages, each in a sheet 400 wide over the unblurred page.
  std::vector<Gtk::Widget*> more;
  for (const NavigationItem& item : s.read(moreToolsSelectorStateProvider).navigationItems) {
    // Items without a sheet are skipped, so the section can come out empty even when the
    // navigation has secondary pages.
    if (!HasMorePage(item.label)) continue;
    // The callback runs when the row is pressed, long after the loop, so it captures a copy of the
    // label.
    const PageLabel label = item.label;
    more.push_back(OpenRow(
        PageLabelL10n::label(label), PageLabelL10n::description(label), item.icon.c_str(), 400,
        [&s, label](widgets::SheetType type) { return MorePageSheet(s, label, type); }, /*blur=*/false));
  }
  if (!more.empty()) list_->append(*widgets::generateSection(more, l.more(), /*isFirst=*/true));
  std::vector<Gtk::Widget*> settings{
      LocaleItem(s),
      OpenRow(l.theme(), l.themeDesc(), "applications-graphics-symbolic", 350,
              [&s](widgets::SheetType type) { return ThemeSheet(s, type); }),
      OpenRow(l.basicConfig(), l.basicConfigDesc(), "document-edit-symbolic", 400,
              [&s](widgets::SheetType type) { return ConfigSheet(s, type); }),
      OpenRow(l.advancedConfig(), l.advancedConfigDesc(), "applications-engineering-symbolic", 400,
              [&s](widgets::SheetType type) { return AdvancedConfigSheet(s, type); }),
      OpenRow(l.application(), l.applicationDesc(), "preferences-system-symbolic", 400,
              [&s](widgets::SheetType type) { return ApplicationSettingSheet(s, type); }),
  };
  // This section takes the first place only when "More" was left out above.
  list_->append(*widgets::generateSection(settings, l.settings(), /*isFirst=*/more.empty()));
  std::vector<Gtk::Widget*> other;
  if (s.read(appSettingProvider).developerMode)
    other.push_back(OpenRow(l.developerMode(), std::nullopt, "applications-engineering-symbolic", 400,
                            [&s](widgets::SheetType type) { return DeveloperSheet(s, type); }));
  other.push_back(OpenRow(l.about(), std::nullopt, "help-about-symbolic", 350,
                          [&s](widgets::SheetType type) { return AboutSheet(s, type); }));
  list_->append(*widgets::generateSection(other, l.other()));
  // In the constructor's call the title is still null, as setTitle comes later from ToolsSheet.
  if (title_) title_->set_text(l.tools());
  kept.Restore(*list_);
}

Gtk::Widget* ToolsSheet(ui::store::Container& store, widgets::SheetType type) {
  const auto& l = L::of();
  auto* view = Gtk::make_managed<ToolsView>(store);
  Gtk::Widget* frame = widgets::AdaptiveSheetScaffold(*view, l.tools(), {}, type, l.close(), l.back());
  // The label is found by its text, so this must be the same l.tools() the frame was given just
  // above.
  view->setTitle(TitleLabel(*frame, l.tools()));
  return frame;
}

void OpenToolsView(ui::store::Container& store, const Gtk::Widget& context) {
  // Settled once before the builder runs, so the builder needs no reference to the context widget.
  const bool mobile = widgets::IsMobileView(context);
  (void)widgets::showExtend(
      context,
      [&store, mobile] { return ToolsSheet(store, mobile ? widgets::SheetType::page : widgets::SheetType::sideSheet); },
      {.maxWidth = 350});
}

}  // namespace zelk::app::settings_pages
