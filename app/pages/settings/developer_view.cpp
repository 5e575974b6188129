/*
 * Builds the developer page: the developer mode switch in a box of its own, then a section of
 * options with the log switch, the log level and four actions. The switches write straight to the
 * app settings; the actions call the notifier, the log list or the store action. Actions that must
 * wait run as spawned coroutines, so a tap returns at once.
 */
#include "app/pages/settings/developer_view.h"

#include <gtkmm/box.h>

#include <string>
#include <vector>

#include "app/actions/store/store_action.h"
#include "app/common/async/async.h"
#include "app/helpers/helpers.h"
#include "app/models/common.h"
#include "app/pages/settings/config_items.h"
#include "app/pages/settings/config_view.h"
#include "app/providers/config_state.h"
#include "app/providers/core_lists.h"
#include "app/state/global_state.h"
#include "app/status/status_manager.h"
#include "app/widgets/context/context.h"
#include "app/widgets/list/list_item.h"
#include "app/widgets/list/sections.h"

namespace zelk::app::settings_pages {
namespace {

using L = AppLocalizations;

// The member pointer names one bool of the settings, and the same pointer serves both reading and
// writing, so a switch cannot show one field and change another.
Gtk::Widget* AppSwitch(Store& s, TextOf title, TextOf subtitle, const char* icon, bool AppSettingProps::*field) {
  return Toggle(
             appSettingProvider, std::move(title), std::move(subtitle), icon,
             [field](const AppSettingProps& a) { return a.*field; },
             [field](AppSettingProps& a, bool on) { a.*field = on; })
      .build(s);
}

Gtk::Widget* ActionRow(const std::string& title, const char* icon, std::function<void()> onTap) {
  widgets::ListTileOptions tile;
  tile.title = title;
  tile.leading = RowIcon(icon);
  return widgets::ListItem::plain(tile, std::move(onTap));
}

// One notice of each level, through the status manager of the window (none: nothing).
void MessageTest() {
  const auto& l = L::of();
  for (MessageLevel level : {MessageLevel::info, MessageLevel::success, MessageLevel::warning, MessageLevel::error})
    (void)showNotifier(std::string(Name(level)) + ": " + l.messageTestTip(), level);
}

// Numbered lines of random text, appended one after another as the log receives lines.
void LogsTest(Store& s) {
  // Each line goes through addLog separately, numbered from 0 to kTestLogLines - 1, so a lost or
  // misplaced line can be seen.
  Logs& logs = s.notifier(logsProvider);
  for (int i = 0; i < kTestLogLines; ++i)
    logs.addLog(Log::app("[" + std::to_string(i) + "]" + ui::generateRandomString()));
}

ui::Task<void> ClearData(Store& s) {
  const auto& l = L::of();
  auto answer = co_await globalState().showMessage(l.confirmClearAllData());
  // The answer is nested, and each level has to be present before the next is read. Only a true at
  // the innermost one goes on to clear the data.
  if (!answer || !*answer || !**answer) co_return;
  // The action reports its own failures; on success the application exits.
  (void)co_await s.notifier(storeActionProvider).handleClear();
}

}  // namespace

// The options are built whichever way the switch above them stands. Action titles are plain
// strings taken now, while the switches are given the message to look up.
Gtk::Widget* DeveloperView(Store& s) {
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  column->set_margin_top(8);
  auto* toggle =
      AppSwitch(s, Msg(&L::developerMode), {}, "applications-engineering-symbolic", &AppSettingProps::developerMode);
  auto* filled = Gtk::make_managed<FilledBox>(Gtk::Orientation::VERTICAL, 0, widgets::Scheme().surfaceContainerHigh);
  filled->append(*toggle);
  filled->set_margin_start(16);
  filled->set_margin_end(16);
  column->append(*filled);

  const auto& l = L::of();
  std::vector<Gtk::Widget*> options{
      AppSwitch(s, Msg(&L::logcat), Msg(&L::logcatDesc), "utilities-terminal-symbolic", &AppSettingProps::openLogs),
      LogLevelItem(s),
      ActionRow(l.messageTest(), "dialog-information-symbolic", [] { MessageTest(); }),
      ActionRow(l.logsTest(), "format-justify-left-symbolic", [&s] { LogsTest(s); }),
      ActionRow(l.clearData(), "edit-clear-all-symbolic", [&s] { ui::Spawn(ClearData(s)); }),
      ActionRow(l.pruneCache(), "user-trash-symbolic",
                [&s] {
                  // The store is passed as a parameter because a captured reference would be lost
                  // with the temporary lambda once the coroutine waits.
                  ui::Spawn([](Store& st) -> ui::Task<void> {
                    (void)co_await st.notifier(storeActionProvider).shakingStore();
                  }(s));
                }),
  };
  column->append(*widgets::generateSection(options, l.options()));
  return ScrolledList(*column);
}

Gtk::Widget* DeveloperSheet(Store& s, widgets::SheetType type) {
  const auto& l = L::of();
  return widgets::AdaptiveSheetScaffold(*DeveloperView(s), l.developerMode(), {}, type, l.close(), l.back());
}

}  // namespace zelk::app::settings_pages
