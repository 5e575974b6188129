// The support pages' sheets: a page under the shared sheet frame with its title and a refresh
// action (a side sheet of the asked width, a pushed page in the mobile view). A refresh runs
// once at a time: taps while one runs, or while the page says it is busy, do nothing.
#pragma once

#include <gtkmm/widget.h>

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/widgets/sheet/sheets.h"

namespace zelk::app::account {

struct SheetPage {
  Gtk::Widget* page = nullptr;              // managed
  std::function<ui::Task<void>()> refresh;  // none: no refresh action
  std::function<bool()> busy;
  std::chrono::milliseconds settle{0};  // how long the action stays off after a refresh
};

ui::Future<std::optional<std::any>> openSheetPage(Gtk::Widget& context, const std::string& title, double width,
                                                  std::function<SheetPage()> make);

// The usual case: a page of type P with refresh() and, when it has one, loading().
template <class P>
SheetPage RefreshablePage(P* page, std::chrono::milliseconds settle = {}) {
  SheetPage s{page, [page]() -> ui::Task<void> { co_await page->refresh(); }, {}, settle};
  if constexpr (requires { page->loading(); }) s.busy = [page] { return page->loading(); };
  return s;
}

}  // namespace zelk::app::account
