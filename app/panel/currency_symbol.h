// The panel's currency symbol as every price shows it: "¥" until the panel names another, read
// from the withdrawal settings at most every 10 minutes (one read at a time, 5 s at most) and
// remembered in the preferences for the next start. The symbol is mirrored in the process-wide
// current symbol that the price texts read. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/common/async/async.h"
#include "app/common/async/single_flight.h"
#include "app/panel/shop_money.h"
#include "app/prefs/preferences.h"

namespace zelk::app {

class CurrencySymbolState {
 public:
  static constexpr const char* kKey = "cached_currency_symbol";
  static constexpr const char* kDefault = "¥";
  static constexpr ui::Duration kRefreshWindow = std::chrono::minutes(10);

  struct Links {
    std::function<bool()> signedIn;
    // The withdrawal settings (their "currency_symbol").
    std::function<ui::Task<ui::Result<ui::Json>>()> fetchWithdrawConfig;
    std::function<ui::TimePoint()> now;
    ui::Duration fetchLimit = std::chrono::seconds(5);
  };

  CurrencySymbolState(Preferences& prefs, Links links);
  CurrencySymbolState(const CurrencySymbolState&) = delete;
  CurrencySymbolState& operator=(const CurrencySymbolState&) = delete;

  // The process-wide current symbol, which this holder sets.
  const std::string& symbol() const { return currentCurrencySymbol(); }

  // Signed in: the panel's symbol, unless read less than 10 minutes ago (`force` reads anyway,
  // and then asks the panel after the call, not by joining a read under way). A failure keeps
  // the symbol and never reaches the caller.
  ui::Task<void> refresh(bool force = false);
  // The remembered symbol, when there is one.
  ui::Task<void> restoreFromCache();
  // Back to "¥", and the remembered symbol removed.
  ui::Task<void> clear();

  // Called whenever the symbol is set; the id unlistens.
  uint64_t listen(std::function<void()> fn);
  void unlisten(uint64_t id) { listeners_.erase(id); }

 private:
  ui::Task<ui::Unit> DoRefresh();
  // Reads once `earlier` has ended, so that its answer cannot come after this one's.
  ui::Task<ui::Unit> RefreshAfter(ui::Future<ui::Unit> earlier);
  void SetSymbol(std::string symbol, bool persist);
  ui::TimePoint Now() const { return links_.now ? links_.now() : ui::Clock::now(); }

  Preferences& prefs_;
  Links links_;
  std::optional<ui::TimePoint> last_refresh_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> listeners_;
  ui::TaskScope scope_;
  ui::SingleFlight<ui::Unit> running_{scope_};
};

}  // namespace zelk::app
