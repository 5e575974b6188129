#include "app/panel/currency_symbol.h"

#include "app/common/print/print.h"
#include "app/panel/json_fields.h"

namespace zelk::app {

CurrencySymbolState::CurrencySymbolState(Preferences& prefs, Links links) : prefs_(prefs), links_(std::move(links)) {}

ui::Task<void> CurrencySymbolState::refresh(bool force) {
  if (!links_.signedIn || !links_.signedIn()) co_return;
  if (!force && last_refresh_ && Now() - *last_refresh_ < kRefreshWindow) co_return;
  if (force && running_.running()) {
    // A read under way may have asked the panel before what this caller wants seen (a symbol
    // just changed): it is followed by a read of its own, which later callers join.
    ui::Future<ui::Unit> earlier = *running_.current();
    running_.forget();
    (void)co_await running_.start(RefreshAfter(std::move(earlier)));
    co_return;
  }
  (void)co_await running_.join([this] { return DoRefresh(); });
}

ui::Task<ui::Unit> CurrencySymbolState::RefreshAfter(ui::Future<ui::Unit> earlier) {
  try {
    (void)co_await std::move(earlier);
  } catch (const std::exception&) {
    // an earlier read that broke off leaves nothing to wait for
  }
  co_return co_await DoRefresh();
}

ui::Task<ui::Unit> CurrencySymbolState::DoRefresh() {
  std::string failure;
  if (links_.fetchWithdrawConfig) {
    auto read = co_await ui::WithTimeout(scope_.Start(links_.fetchWithdrawConfig()), links_.fetchLimit);
    if (!read) {
      failure = "time-out";
    } else if (!*read) {
      failure = (*read).error().Text();
    } else {
      const ui::Json& given = panel_json::Field(**read, "currency_symbol");
      std::string text = given.is_string() ? given.get<std::string>() : std::string();
      SetSymbol(text.empty() ? symbol() : std::move(text), /*persist=*/true);
      last_refresh_ = Now();
      co_return ui::Unit{};
    }
  } else {
    failure = "no withdrawal settings";
  }
  // The symbol is never empty, so a failure keeps it as it is.
  ui::commonPrint().log("刷新货币符号失败: " + failure, ui::PrintLevel::warning);
  co_return ui::Unit{};
}

ui::Task<void> CurrencySymbolState::restoreFromCache() {
  std::optional<std::string> saved = prefs_.getString(kKey);
  if (saved && !saved->empty()) SetSymbol(std::move(*saved), /*persist=*/false);
  co_return;
}

ui::Task<void> CurrencySymbolState::clear() {
  last_refresh_.reset();
  SetSymbol(kDefault, /*persist=*/false);
  (void)co_await prefs_.remove(kKey);
}

void CurrencySymbolState::SetSymbol(std::string symbol, bool persist) {
  if (symbol.empty()) symbol = kDefault;
  setCurrentCurrencySymbol(symbol);
  if (persist) {
    scope_.Spawn([](Preferences* prefs, std::string text) -> ui::Task<void> {
      (void)co_await prefs->setString(kKey, std::move(text));
    }(&prefs_, std::move(symbol)));
  }
  auto listeners = listeners_;  // a listener may unlisten
  for (auto& [_, fn] : listeners) fn();
}

uint64_t CurrencySymbolState::listen(std::function<void()> fn) {
  listeners_[next_id_] = std::move(fn);
  return next_id_++;
}

}  // namespace zelk::app
