/*
 * Shows a page in the shared sheet frame, building it with make() when the frame asks for its
 * content and adding a refresh button if the page has a refresh task.
 */
#include "app/pages/account/account_sheet.h"

#include <vector>

#include "app/l10n/l10n.h"
#include "app/widgets/context/context.h"

namespace zelk::app::account {

ui::Future<std::optional<std::any>> openSheetPage(Gtk::Widget& context, const std::string& title, double width,
                                                  std::function<SheetPage()> make) {
  const auto& l = AppLocalizations::of();
  const bool mobile = widgets::IsMobileView(context);
  return widgets::showExtend(
      context,
      [make, title, mobile, &l]() -> Gtk::Widget* {
        SheetPage sheet = make();
        std::vector<widgets::IconButtonData> actions;
        if (sheet.refresh) {
          // Made once per built sheet and shared by the click handler and the coroutine, so that
          // each tap sees whether an earlier refresh is still going.
          auto running = std::make_shared<bool>(false);
          actions.push_back({"view-refresh-symbolic",
                             [sheet, running] {
                               if (*running || (sheet.busy && sheet.busy())) return;
                               *running = true;
                               // The sheet and the flag are passed as parameters because the
                               // coroutine's frame copies those; captures would die with this
                               // temporary lambda at the first suspension.
                               ui::Spawn([](SheetPage s, std::shared_ptr<bool> r) -> ui::Task<void> {
                                 co_await s.refresh();
                                 // The flag stays set during this wait: with a settle of 500 ms,
                                 // taps are ignored until half a second after the refresh ends.
                                 if (s.settle.count() > 0) co_await ui::Delay(s.settle);
                                 *r = false;
                               }(sheet, running));
                             },
                             l.refresh()});
        }
        return widgets::AdaptiveSheetScaffold(*sheet.page, title, std::move(actions),
                                              mobile ? widgets::SheetType::page : widgets::SheetType::sideSheet,
                                              l.close(), l.back());
      },
      {.maxWidth = width});
}

}  // namespace zelk::app::account
